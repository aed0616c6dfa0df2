#pragma once
// Which system we run on, which executable is running and whether it is the packaged
// application. Everything that behaves per system asks these functions, so tests can pretend
// to be another system or another installation.

#include <filesystem>
#include <optional>
#include <string>

namespace velanto {

// "win32" on Windows, "darwin" on macOS, otherwise the kernel's name in lower case ("linux").
// Any thread.
std::string platform_id();

// Tests only: platform_id() answers `id` until called again with std::nullopt.
void override_platform_id(std::optional<std::string> id);

// The path of the running program's file as the system names it; symbolic links are left as
// they are (locate_bundle resolves them). Any thread, also before Qt is started.
std::filesystem::path running_executable();

// Tests only: running_executable() answers `path` until called again with std::nullopt.
void override_running_executable(std::optional<std::filesystem::path> path);

// Whether this build is the packaged application (CMake option VELANTO_PACKAGED, on only in the
// packaging preset). Installation, rollback and the clean-up of leftovers act only then.
// Any thread.
bool running_as_packaged_app();

// Tests only: running_as_packaged_app() answers `packaged` until called again with std::nullopt.
void override_packaged_app(std::optional<bool> packaged);

namespace detail {
// The system's answers for platform_id() and running_executable() (platform_<system>.cpp).
std::string system_platform_id();
std::filesystem::path system_executable_path();
}  // namespace detail

}  // namespace velanto
