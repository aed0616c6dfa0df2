#pragma once
// Whether a file that the program trusts could have been written by another local user.

#include <filesystem>
#include <optional>
#include <string>

namespace velanto {

// Any thread. Why other users could have changed `path` (owned by a user other than this one or
// the administrator, or writable by its group or by everyone), in Chinese; nothing when only
// this user and the administrator could. On Windows from the owner and the access list
// (file_owner_winapi.h).
std::optional<std::string> open_to_other_users(const std::filesystem::path& path);

}  // namespace velanto
