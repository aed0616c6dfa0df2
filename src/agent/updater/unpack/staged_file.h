#pragma once
// Creating one regular file of an extracted archive, the private staging directory it goes to,
// and whether a directory is open to other users. One implementation per system.

#include <filesystem>
#include <functional>
#include <string_view>

namespace velanto::detail {

// Creates `path` as a new file: an entry of that name that exists already, a symbolic link
// included, makes it fail rather than be followed or overwritten. Writes the pieces that
// `next_piece` gives until it gives an empty one, then sets the permission bits to `mode`
// (POSIX; ignored on Windows). Throws std::system_error; a failure of `next_piece` propagates.
void write_new_file(const std::filesystem::path& path, unsigned mode,
                    const std::function<std::string_view()>& next_piece);

// Creates `dir` anew, open to its owner only, and checks that what has the name now is that
// directory: a real directory (no link) of this user, closed to everyone else (POSIX); on
// Windows created with an access list of its own that lets only this user, the system and the
// administrators in. Throws UpdateError when the name exists already or the check fails.
void make_private_dir(const std::filesystem::path& dir);

// Whether users besides the owner may create or replace entries in `dir`: writable by others,
// or by a group other than the system administrators' (POSIX); on Windows open_to_other_users.
bool writable_by_others(const std::filesystem::path& dir);

// Throws UpdateError when writable_by_others(dir): another user could place files where the new
// version is staged, checked and started. The check of updates still reports what it found.
void refuse_shared_dir(const std::filesystem::path& dir);

}  // namespace velanto::detail
