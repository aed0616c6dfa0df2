// The running program's file on POSIX systems: macOS names it through _NSGetExecutablePath
// (looked up at run time, so this file builds everywhere); Linux through /proc/self/exe.
#include "agent/platform.h"

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <system_error>

namespace velanto::detail {

std::filesystem::path system_executable_path() {
    using GetPath = int (*)(char*, std::uint32_t*);
    if (auto get = reinterpret_cast<GetPath>(dlsym(RTLD_DEFAULT, "_NSGetExecutablePath"))) {
        std::uint32_t size = 1024;
        std::string buffer(size, '\0');
        // Too small a buffer: the call fails and names the size it needs.
        if (get(buffer.data(), &size) != 0) buffer.assign(size, '\0');
        if (get(buffer.data(), &size) == 0) return std::filesystem::path(buffer.c_str());
    }
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec);
}

}  // namespace velanto::detail
