#pragma once
// Creating one regular file of an extracted archive. One implementation per system.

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

}  // namespace velanto::detail
