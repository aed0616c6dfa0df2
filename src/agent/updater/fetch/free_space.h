#pragma once
// Room on the disk before the update path writes a large file: a download or an extraction that
// fills the disk would take the log and the settings with it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velanto {

// Left free beyond what is written: the log's files, the settings and the update state still fit.
inline constexpr std::uintmax_t FREE_SPACE_MARGIN_BYTES = 64ull << 20;

// Throws UpdateError when the file system of `dir` (or of its nearest existing parent) has less
// than `needed` + FREE_SPACE_MARGIN_BYTES available, naming how much is missing. `what` says
// what needs the room ("下载更新包"). A file system that cannot be asked passes.
void require_free_space(const std::filesystem::path& dir, std::uintmax_t needed, const std::string& what);

namespace detail {
// Tests: the bytes available for a directory instead of the file system's answer; empty
// restores the real one.
using AvailableFn = std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)>;
void override_available_bytes(AvailableFn fn);
}  // namespace detail

}  // namespace velanto
