/*
 * Makes the in-memory keymap file and waits on the compositor's socket; both loops carry on after
 * a signal interrupts them.
 */
#include "agent/desktop/wayland_files.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velanto {

int text_file(const std::string& text, std::uint32_t& size) {
    const int fd = memfd_create("velanto-keymap", MFD_CLOEXEC);
    if (fd < 0) return -1;
    size = static_cast<std::uint32_t>(text.size() + 1);
    const char* data = text.c_str();
    for (std::size_t left = size; left > 0;) {
        const ssize_t n = write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        // Zero counts as failure too, or the loop might spin without progress.
        if (n <= 0) {
            close(fd);
            return -1;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return fd;
}

void close_file(int fd) { close(fd); }

int wait_readable(int fd, int timeout_ms) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return 0;
        pollfd readable{fd, POLLIN, 0};
        // `left` is rounded down, so one is added: with 12.7 ms to go it is 12 and poll gets 13,
        // not waking just short of the deadline. A hang-up also counts as ready, and the read that
        // follows reports it.
        const int ready = ::poll(&readable, 1, static_cast<int>(left) + 1);
        if (ready < 0 && errno == EINTR) continue;
        return ready;
    }
}

}  // namespace velanto
