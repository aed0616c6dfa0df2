#pragma once
// The copy of a downloaded program that an installation checks and runs. The download
// directory holds whatever file names the server chose, and a program started there would load
// libraries of those names; the copy lies alone in a directory that only this user can write,
// and it is hashed as it is written, so that what passed the checks is what runs.

#include <filesystem>
#include <functional>
#include <string>

#include "agent/updater/install/exe_swap.h"
#include "agent/updater/process/selftest.h"

namespace velanto {

// Where this process stages a one-file program beside the installed `exe`:
// `.<exe name>.new-<pid>`, on the program's volume so that the move into its place is a rename.
// The next start-up removes leftovers.
std::filesystem::path program_staging_dir(const std::filesystem::path& exe);

// Copies `package` into `dir` (made by detail::make_private_dir) as `name`, created anew
// (never following or replacing an entry) with the permission bits 0755 (POSIX). Throws
// UpdateError when the bytes written are not those the manifest named (`sha256`, lower-case
// hex) or the copy cannot be made; a copy that failed is removed. "update-apply" thread.
std::filesystem::path copy_verified(const std::filesystem::path& package,
                                    const std::filesystem::path& dir,
                                    const std::filesystem::path& name,
                                    const std::string& sha256);

// A one-file installation from its staging directory: refuses a program directory open to other
// users, makes program_staging_dir(exe) anew and private, lets `stage` put the checked program
// there and return its path, runs that program's self-test and installs it (install_executable).
// The staging directory goes on any failure. "update-apply" thread.
void install_staged_program(const RestartSteps& steps, const std::filesystem::path& exe,
                            const std::string& version, int selftest_timeout_s,
                            const ChildRunner& run_selftest_child, const HandOver& hand_over,
                            const std::function<std::filesystem::path(const std::filesystem::path& staging)>& stage);

}  // namespace velanto
