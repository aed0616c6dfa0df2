// Linux: a process's program from /proc.
#include <unistd.h>

#include <fstream>
#include <string>

#include "agent/foreground/foreground_xlib.h"

namespace velanto {

std::string process_program(long pid) {
    if (pid <= 0) return {};
    const std::string base = "/proc/" + std::to_string(pid);
    char path[4096];
    const ssize_t n = readlink((base + "/exe").c_str(), path, sizeof path - 1);
    if (n > 0) {
        std::string exe(path, static_cast<std::size_t>(n));
        constexpr std::string_view DELETED = " (deleted)";  // replaced by an update while it runs
        if (exe.ends_with(DELETED)) exe.resize(exe.size() - DELETED.size());
        return program_name(exe);
    }
    // Another user's process: its short name (up to 15 bytes) is still readable.
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace velanto
