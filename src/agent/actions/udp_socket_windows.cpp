#include "agent/actions/udp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>

#include "agent/actions/action_error.h"

namespace velanto {

namespace {

// Winsock is started once for the process and never cleaned up: fire threads may still send
// while the process ends.
void start_winsock() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    });
}

std::string error_text(int error) {
    char text[256] = {};
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                   sizeof text, nullptr);
    std::string out(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return std::to_string(error) + " " + out;
}

}  // namespace

UdpSocket::UdpSocket(const std::string& host, std::uint16_t port) {
    start_winsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
        throw ActionError("无法解析 OSC 目标主机「" + host + "」: 系统错误 " + error_text(WSAGetLastError()));
    const SOCKET s = socket(found->ai_family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET || found->ai_addrlen > sizeof destination_) {
        const int error = WSAGetLastError();
        freeaddrinfo(found);
        if (s != INVALID_SOCKET) closesocket(s);
        throw ActionError("无法打开 UDP 套接字: 系统错误 " + error_text(error));
    }
    std::memcpy(destination_, found->ai_addr, found->ai_addrlen);
    destination_size_ = static_cast<int>(found->ai_addrlen);
    freeaddrinfo(found);
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    handle_ = static_cast<std::intptr_t>(s);
}

UdpSocket::~UdpSocket() {
    if (handle_ != -1) closesocket(static_cast<SOCKET>(handle_));
}

void UdpSocket::send(const std::uint8_t* bytes, std::size_t size) const {
    const int sent = sendto(static_cast<SOCKET>(handle_), reinterpret_cast<const char*>(bytes),
                            static_cast<int>(size), 0, reinterpret_cast<const sockaddr*>(destination_),
                            destination_size_);
    if (sent == static_cast<int>(size)) return;
    throw ActionError("UDP 发送失败: 系统错误 " + error_text(WSAGetLastError()));
}

}  // namespace velanto
