/*
 * Builds the data directory from values the caller hands in, so nothing here reads the
 * environment, and turns paths into UTF-8 text.
 */
#include "agent/files/app_paths.h"

namespace velanto {

namespace {
constexpr char APP_DIR_NAME[] = "Velanto";
}  // namespace

std::string path_text(const std::filesystem::path& path) {
    // In C++20 this is a char8_t string, hence the byte-wise copy.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

namespace detail {

std::filesystem::path app_data_dir_for(bool windows, const std::filesystem::path& appdata,
                                       const std::filesystem::path& home) {
    if (windows) return (appdata.empty() ? home : appdata) / APP_DIR_NAME;
    return home / ".config" / APP_DIR_NAME;
}

}  // namespace detail

}  // namespace velanto
