#pragma once
// This process's environment and the user's home, in UTF-8 and without Qt, so that the log and
// the update path's child processes read them the same way on every system (Windows keeps its
// environment in UTF-16).

#include <filesystem>
#include <map>
#include <string>

namespace velanto {

// Any thread. The value of `name`, empty when it is unset.
std::string environment_variable(const std::string& name);

// Any thread. Every variable of this process, by name.
std::map<std::string, std::string> process_environment();

// Any thread. The user's home directory: $HOME (the file system root when it is unset) on POSIX
// systems, %USERPROFILE% on Windows.
std::filesystem::path home_directory();

}  // namespace velanto
