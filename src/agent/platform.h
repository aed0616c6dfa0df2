#pragma once
// Which system we run on. Everything that behaves per system asks this one function, so tests
// can pretend to be another system.

#include <optional>
#include <string>

namespace velanto {

// "win32" on Windows, "darwin" on macOS, otherwise the kernel's name in lower case ("linux").
// Any thread.
std::string platform_id();

// Tests only: platform_id() answers `id` until called again with std::nullopt.
void override_platform_id(std::optional<std::string> id);

}  // namespace velanto
