/*
 * Redirects descriptor 2 to the null device between constructor and destructor, through an FdApi
 * table that this code also supplies on systems other than Windows. A step that fails closes what
 * was opened and leaves both members at -1, which makes the destructor do nothing.
 */
#include "gui/stderr_silence.h"

#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velanto {

namespace {
constexpr int STDERR_FD = 2;
}

StderrSilence::StderrSilence(const FdApi& api) : api_(api) {
    null_ = api_.open_null();
    const int saved = null_ >= 0 ? api_.dup(STDERR_FD) : -1;
    if (null_ < 0 || saved < 0) {
        if (null_ >= 0) api_.close(null_);
        null_ = -1;
        return;
    }
    // Flushed before the switch, so that earlier text still reaches the real standard error.
    std::fflush(stderr);
    if (api_.dup2(null_, STDERR_FD) < 0) {
        api_.close(saved);
        api_.close(null_);
        null_ = -1;
        return;
    }
    saved_ = saved;
}

StderrSilence::~StderrSilence() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    api_.dup2(saved_, STDERR_FD);
    api_.close(null_);
    api_.close(saved_);
}

#ifndef _WIN32
// stderr_silence_windows.cpp provides the Windows table.
const FdApi& system_fd_api() {
    // A static, because StderrSilence keeps a reference to the table.
    static const FdApi api{
        [] { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); },
        [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); },
        [](int from, int to) { return ::dup2(from, to); },
        [](int fd) { return ::close(fd); },
    };
    return api;
}
#endif

}  // namespace velanto
