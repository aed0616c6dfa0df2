// Windows: the C runtime's descriptor calls behind FdApi.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "gui/platform/stderr_silence.h"

#include <fcntl.h>
#include <io.h>

namespace velanto {

const FdApi& system_fd_api() {
    static const FdApi api{
        [] { return ::_open("NUL", _O_WRONLY); },
        [](int fd) { return ::_dup(fd); },
        [](int from, int to) { return ::_dup2(from, to); },
        [](int fd) { return ::_close(fd); },
    };
    return api;
}

}  // namespace velanto
