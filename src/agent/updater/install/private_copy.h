#pragma once
// The copy of a downloaded program that an installation checks and runs. The download
// directory holds whatever file names the server chose, and a program started there would load
// libraries of those names; the copy lies alone in a directory that only this user can write,
// and it is hashed as it is written, so that what passed the checks is what runs.

#include <filesystem>
#include <string>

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

}  // namespace velanto
