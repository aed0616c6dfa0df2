#include "agent/actions/udp_socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/actions/action_error.h"

namespace velanto {

UdpSocket::UdpSocket(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || !found)
        throw ActionError("无法解析 OSC 目标主机「" + host + "」: " + gai_strerror(rc));
    const int fd = socket(found->ai_family, SOCK_DGRAM, 0);
    if (fd < 0 || found->ai_addrlen > sizeof destination_) {
        const int error = errno;
        freeaddrinfo(found);
        if (fd >= 0) close(fd);
        throw ActionError(std::string("无法打开 UDP 套接字: ") + std::strerror(error));
    }
    std::memcpy(destination_, found->ai_addr, found->ai_addrlen);
    destination_size_ = static_cast<int>(found->ai_addrlen);
    freeaddrinfo(found);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    handle_ = fd;
}

UdpSocket::~UdpSocket() {
    if (handle_ >= 0) close(static_cast<int>(handle_));
}

void UdpSocket::send(const std::uint8_t* bytes, std::size_t size) const {
    const ssize_t sent = sendto(static_cast<int>(handle_), bytes, size, 0,
                                reinterpret_cast<const sockaddr*>(destination_),
                                static_cast<socklen_t>(destination_size_));
    if (sent == static_cast<ssize_t>(size)) return;
    throw ActionError(std::string("UDP 发送失败: ") + std::strerror(errno));
}

}  // namespace velanto
