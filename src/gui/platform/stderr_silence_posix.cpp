// POSIX systems: the descriptor calls behind FdApi; stderr_silence_windows.cpp on Windows.
#include "gui/platform/stderr_silence.h"

#include <fcntl.h>
#include <unistd.h>

namespace velanto {

const FdApi& system_fd_api() {
    static const FdApi api{
        [] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); },
        [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); },
        [](int from, int to) { return ::dup2(from, to); },
        [](int fd) { return ::close(fd); },
    };
    return api;
}

}  // namespace velanto
