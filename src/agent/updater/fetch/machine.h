#pragma once
// The hardware architecture name that the operating system reports, as the platform key reads
// it: "AMD64" or "ARM64" on Windows, the kernel's machine name ("x86_64", "arm64") elsewhere.

#include <string>

namespace velanto {

// Any thread. Empty when the system does not say.
std::string os_machine_name();

}  // namespace velanto
