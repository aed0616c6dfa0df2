#pragma once
// Where the program keeps its files, and paths as the log and the window show them.

#include <filesystem>
#include <string>

namespace velanto {

// The application data directory: %APPDATA%\Velanto on Windows (home when unset),
// ~/.config/Velanto elsewhere. Any thread.
std::filesystem::path app_data_dir();

// UTF-8 text of a path, as log lines show it.
std::string path_text(const std::filesystem::path& path);

namespace detail {
// The platform choice of app_data_dir(), apart so that both branches run on any system.
std::filesystem::path app_data_dir_for(bool windows, const std::filesystem::path& appdata,
                                       const std::filesystem::path& home);
}  // namespace detail

}  // namespace velanto
