// The system's answers for platform.cpp on POSIX systems. The running program's file: macOS
// names it through _NSGetExecutablePath (looked up at run time, so this file builds everywhere),
// Linux through /proc/self/exe.
#include "agent/system/platform.h"

#include <dlfcn.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <system_error>

namespace velanto::detail {

std::string system_platform_id() {
    // "Darwin" and "Linux" in lower case: the names the rest of the program compares with.
    struct utsname name {};
    if (uname(&name) != 0) return "unknown";
    std::string id = name.sysname;
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
}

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
