#pragma once
// Writing a file so that a power cut leaves either the old or the new content: the bytes go to
// stable storage before the file replaces another. One implementation per system.

#include <filesystem>
#include <string>
#include <string_view>

namespace velanto::detail {

// Creates `path` anew (an entry of that name, a symbolic link included, is removed first, never
// followed), writes `bytes` and flushes them to stable storage.
// Returns the reason of a failure, empty on success.
std::string write_synced(const std::filesystem::path& path, std::string_view bytes);

// Renames `from` over `to` in one step and makes the rename itself durable.
// Returns the reason of a failure, empty on success.
std::string replace_synced(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velanto::detail
