#pragma once
// A real UDP receiver on loopback for the tests of the OSC actions.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velanto::fixture {

// A UDP socket bound to a free loopback port of the given family.
class UdpReceiver {
public:
    explicit UdpReceiver(int family = AF_INET) {
        fd_ = socket(family, SOCK_DGRAM, 0);
        sockaddr_storage address{};
        socklen_t size = 0;
        if (family == AF_INET) {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            size = sizeof *v4;
        } else {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            size = sizeof *v6;
        }
        available_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), size) == 0;
        if (!available_) return;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~UdpReceiver() {
        if (fd_ >= 0) close(fd_);
    }
    bool available() const { return available_; }
    int fd() const { return fd_; }
    int port() const { return port_; }
    // The next datagram, waiting up to `timeout_ms`; empty when none came.
    std::string wait_datagram(int timeout_ms) const {
        pollfd fd{fd_, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) return {};
        char buffer[2048];
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        return n < 0 ? std::string() : std::string(buffer, n);
    }
    // The datagrams waiting now, without waiting for more: loopback delivers within sendto.
    std::vector<std::string> waiting() const {
        std::vector<std::string> out;
        char buffer[2048];
        for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;) out.emplace_back(buffer, n);
        return out;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    bool available_ = false;
};

}  // namespace velanto::fixture
