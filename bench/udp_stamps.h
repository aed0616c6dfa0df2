#pragma once
// Datagrams with the kernel's receive stamp (SO_TIMESTAMPNS, on CLOCK_REALTIME): arrivals measured
// free of the receiving thread's wake-up. The socket must have SO_TIMESTAMPNS set.

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstring>
#include <optional>
#include <string>

namespace velanto::bench {

inline double realtime_ms() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct StampedDatagram {
    double at_ms;      // kernel receive stamp, CLOCK_REALTIME
    std::string data;  // the datagram, cut at 2 KiB
};

// The next datagram within `timeout_ms`; absent when none came or it carries no stamp.
inline std::optional<StampedDatagram> receive_stamped(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
    char data[2048];
    alignas(cmsghdr) char control[256];
    iovec iov{data, sizeof data};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &msg, 0);
    if (n < 0) return std::nullopt;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return StampedDatagram{static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6,
                                   std::string(data, static_cast<std::size_t>(n))};
        }
    return std::nullopt;
}

// The next datagram's receive stamp (ms), or a negative value.
inline double receive_stamp_ms(int fd, int timeout_ms) {
    const auto d = receive_stamped(fd, timeout_ms);
    return d ? d->at_ms : -1;
}

}  // namespace velanto::bench
