/*
 * The POSIX half of name lookup and of the connected UDP socket. PosixResolver hands the system's
 * calls to the shared lookup template, whose result the constructor uses to open and connect a
 * socket. Sends then need no address, and the destructor closes the descriptor.
 */
#include "agent/actions/udp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/actions/action_error.h"

namespace velanto {

namespace {

// The resolver's calls as udp_destination.h takes them.
struct PosixResolver {
    using AddrInfo = addrinfo;
    static constexpr int UNSPEC = AF_UNSPEC;
    static constexpr int INET = AF_INET;
    static constexpr int DATAGRAM = SOCK_DGRAM;
    static constexpr int NUMERIC_SERVICE = AI_NUMERICSERV;
    static constexpr int NUMERIC_HOST = AI_NUMERICHOST;
    int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** found) const {
        return getaddrinfo(host, service, hints, found);
    }
    void release(addrinfo* found) const { freeaddrinfo(found); }
    std::string lookup_error(int rc) const { return gai_strerror(rc); }
};

}  // namespace

UdpDestination resolve_udp(const std::string& host, std::uint16_t port) {
    // Without numeric_only the lookup either throws or returns a value, so the optional is never
    // empty here.
    return *resolve_udp_destination(PosixResolver{}, host, port);
}

std::optional<UdpDestination> numeric_udp(const std::string& host, std::uint16_t port) {
    return resolve_udp_destination(PosixResolver{}, host, port, /*numeric_only=*/true);
}

UdpSocket::UdpSocket(const UdpDestination& destination) : destination_(destination) {
    const int fd = socket(destination_.family, SOCK_DGRAM, 0);
    // The order matters: an address longer than the buffer is refused before connect could read
    // past its end.
    if (fd < 0 || destination_.size > sizeof destination_.address ||
        connect(fd, reinterpret_cast<const sockaddr*>(destination_.address),
                static_cast<socklen_t>(destination_.size)) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        if (fd >= 0) close(fd);
        throw ActionError(std::string("无法打开 UDP 套接字: ") + std::strerror(error));
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // Reads the current flags first so that adding O_NONBLOCK keeps the others.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    handle_ = fd;
}

UdpSocket::~UdpSocket() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

void UdpSocket::send(const std::uint8_t* bytes, std::size_t size) const {
    const int fd = static_cast<int>(handle_);
    // A datagram is sent whole or not at all, so the full size is the only success.
    if (::send(fd, bytes, size, 0) == static_cast<ssize_t>(size)) return;
    // The error reported is an earlier datagram's, and reporting it clears it: this one goes now.
    if (errno == ECONNREFUSED) {
        (void)::send(fd, bytes, size, 0);
        throw ActionError(UDP_REFUSED_TEXT);
    }
    throw ActionError(std::string("UDP 发送失败: ") + std::strerror(errno));
}

}  // namespace velanto
