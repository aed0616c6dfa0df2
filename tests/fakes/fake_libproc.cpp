// Stand-in for libproc's path of a process, answering from the processes the test added.
#include <cstdint>
#include <cstring>

#include "fake_macos.h"

extern "C" {

// The path's length in bytes, 0 when the process is unknown or the buffer too small.
int proc_pidpath(int pid, void* buffer, std::uint32_t size) {
    const char* path = velanto_fake_process_path(pid);
    if (!path || std::strlen(path) >= size) return 0;
    std::strcpy(static_cast<char*>(buffer), path);
    return static_cast<int>(std::strlen(path));
}

}  // extern "C"
