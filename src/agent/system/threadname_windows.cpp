/*
 * Converts the name to UTF-16 and passes it to SetThreadDescription where the system has that
 * function; elsewhere the thread stays unnamed.
 */
#include <windows.h>

#include <string>

#include "agent/system/threadname.h"

namespace velanto {

void set_current_thread_name(const std::string& name) {
    // The length -1 makes the count include the terminator, so "net" gives 4.
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    if (n <= 0) return;
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), n);
    // SetThreadDescription exists from Windows 10 1607; look it up so older systems still run.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll"))
        if (auto fn = reinterpret_cast<SetDescription>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription"))))
            fn(GetCurrentThread(), wide.c_str());
}

}  // namespace velanto
