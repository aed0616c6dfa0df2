#pragma once
// The shell scripts that finish a macOS installation or rollback after this process has ended:
// a running bundle is never replaced from inside. Each script waits for the process to end,
// swaps the bundle directories by renames and opens the resulting bundle.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velanto {

// `text` as one word for the POSIX shell: unchanged when made only of ASCII letters, digits and
// @ _ % + = : , . / -; '' when empty; otherwise in single quotes, each ' written as '"'"'.
std::string sh_quote(std::string_view text);

namespace detail {

// Waits until process `pid` has ended; then `bundle` becomes `<bundle>.old`, `staged_app`
// becomes `bundle`, `staging_root` is removed and the bundle opened. A failed move of the staged
// bundle puts `<bundle>.old` back and opens it.
std::string sh_swap_script(const std::filesystem::path& bundle,
                           const std::filesystem::path& staged_app,
                           const std::filesystem::path& staging_root, std::int64_t pid);

// Waits until process `pid` has ended; then `bundle` becomes `<bundle>.bad`, `<bundle>.old`
// becomes `bundle`, which is opened, and `<bundle>.bad` is removed.
std::string sh_rollback_script(const std::filesystem::path& bundle, std::int64_t pid);

}  // namespace detail

}  // namespace velanto
