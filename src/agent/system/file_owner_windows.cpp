/*
 * Answers nullopt for every path without looking at it.
 */
#include "agent/system/file_owner.h"

namespace velanto {

std::optional<std::string> open_to_other_users(const std::filesystem::path&) { return std::nullopt; }

}  // namespace velanto
