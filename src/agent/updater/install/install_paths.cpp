/*
 * Derives the paths around an installation from its own name and removes what is left beside it.
 * The lookups answer with an absent value and the removals ignore errors, so file system trouble
 * here does not stop the caller through an error code.
 */
#include "agent/updater/install/install_paths.h"

#include <string>
#include <system_error>
#include <vector>

#include "agent/system/platform.h"

namespace velanto {

namespace fs = std::filesystem;

namespace {

// Staging directories of earlier installations beside `installed`: ".<its name>.new-<pid>".
void remove_staging_dirs(const fs::path& installed) {
    const std::string staging = "." + installed.filename().string() + ".new-";
    std::error_code ec;
    std::vector<fs::path> found;
    // Collects first and deletes afterwards, so that the directory does not change under the
    // iterator. A read error ends the loop, and what was found so far is still removed.
    for (fs::directory_iterator it(installed.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(staging)) found.push_back(it->path());
    for (const auto& path : found) fs::remove_all(path, ec);
}

}  // namespace

fs::path beside(fs::path path, const char* suffix) {
    // Appends to the name itself; the operator /= would make the suffix a child of the path.
    path += suffix;
    return path;
}

std::optional<fs::path> locate_bundle() {
    if (platform_id() != "darwin" || !running_as_packaged_app()) return std::nullopt;
    std::error_code ec;
    const fs::path exe = fs::canonical(running_executable(), ec);
    if (ec) return std::nullopt;
    const fs::path macos = exe.parent_path();
    const fs::path contents = macos.parent_path();
    // Both directory names must match, so a packaged executable lying elsewhere is not taken for a
    // bundle.
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    const fs::path bundle = contents.parent_path();
    const std::string name = bundle.filename().string();
    if (!name.ends_with(".app")) return std::nullopt;
    return bundle;
}

std::optional<fs::path> previous_install_path(const fs::path& installed) {
    fs::path old = beside(installed, ".old");
    std::error_code ec;
    if (!fs::exists(old, ec)) return std::nullopt;
    return old;
}

void cleanup_leftovers(const fs::path& installed, const char* aside) {
    std::error_code ec;
    fs::remove_all(beside(installed, aside), ec);
    remove_staging_dirs(installed);
}

}  // namespace velanto
