// The system's answers for platform.cpp on Windows. The running program's file is
// GetModuleFileNameW of the process's own module.
#include "agent/system/platform.h"

#include <windows.h>

#include <string>

namespace velanto::detail {

std::string system_platform_id() { return "win32"; }

std::filesystem::path system_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A full buffer means the name was cut: grow and ask again.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace velanto::detail
