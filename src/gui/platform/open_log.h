#pragma once
// Showing the log file in the system's file manager. No Qt here: open_log_windows.cpp
// includes this file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velanto {

// Windows' shell "open" action (ShellExecuteW without a verb); the result is the system's:
// above 32 on success, an error number otherwise.
struct WinShellApi {
    std::function<std::intptr_t(const std::filesystem::path& target)> shell_open;
};

// The real call on Windows; null on every other system.
const WinShellApi* system_win_shell_api();

// Creates the log file's folder and shows it: Windows explorer with the file selected (the
// shell's open action on the folder when there is no file yet), macOS open -R / open, xdg-open
// elsewhere. Does not wait for the program. Nothing on success, else the reason (UTF-8).
std::optional<std::string> open_log_location(const std::filesystem::path& log_file,
                                             const std::string& platform,
                                             const WinShellApi* windows_api);

}  // namespace velanto
