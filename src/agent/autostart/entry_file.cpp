/*
 * Puts a small file in place by a synced write to a sibling followed by a replace, and hands
 * filesystem error codes back as text.
 */
#include "agent/autostart/entry_file.h"

#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/files/durable_file.h"

namespace velanto {

std::string write_entry_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return path_text(path.parent_path()) + ": " + error.message();
    // The suffix goes onto the full name, as in velanto-agent.desktop.tmp, so the temporary stays
    // in the target's folder.
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    if (std::string failed = detail::write_synced(temporary, bytes); !failed.empty()) return failed;
    if (std::string failed = detail::replace_synced(temporary, path); !failed.empty()) {
        // This overwrites `error`, but the reason to report is already held in `failed`.
        std::filesystem::remove(temporary, error);
        return failed;
    }
    return {};
}

std::string remove_entry_file(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
    return error ? path_text(path) + ": " + error.message() : std::string();
}

}  // namespace velanto
