#include "agent/actions/udp_socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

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

// The resolver's calls as udp_destination.h takes them; Winsock starts before the first lookup.
struct WinsockResolver {
    using AddrInfo = addrinfo;
    static constexpr int UNSPEC = AF_UNSPEC;
    static constexpr int INET = AF_INET;
    static constexpr int DATAGRAM = SOCK_DGRAM;
    static constexpr int NUMERIC_SERVICE = AI_NUMERICSERV;
    static constexpr int NUMERIC_HOST = AI_NUMERICHOST;
    int lookup(const char* host, const char* service, const addrinfo* hints, addrinfo** found) const {
        start_winsock();
        return getaddrinfo(host, service, hints, found);
    }
    void release(addrinfo* found) const { freeaddrinfo(found); }
    // Read at once after the failed lookup, before any other call can change it.
    std::string lookup_error(int) const { return "系统错误 " + error_text(WSAGetLastError()); }
};

}  // namespace

UdpDestination resolve_udp(const std::string& host, std::uint16_t port) {
    return *resolve_udp_destination(WinsockResolver{}, host, port);
}

std::optional<UdpDestination> numeric_udp(const std::string& host, std::uint16_t port) {
    return resolve_udp_destination(WinsockResolver{}, host, port, /*numeric_only=*/true);
}

UdpSocket::UdpSocket(const UdpDestination& destination) : destination_(destination) {
    start_winsock();
    const SOCKET s = socket(destination_.family, SOCK_DGRAM, 0);
    if (s == INVALID_SOCKET || destination_.size > sizeof destination_.address ||
        connect(s, reinterpret_cast<const sockaddr*>(destination_.address), static_cast<int>(destination_.size)) != 0) {
        const int error = WSAGetLastError();
        if (s != INVALID_SOCKET) closesocket(s);
        throw ActionError("无法打开 UDP 套接字: 系统错误 " + error_text(error));
    }
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    handle_ = static_cast<std::intptr_t>(s);
}

UdpSocket::~UdpSocket() {
    if (handle_ != -1) closesocket(static_cast<SOCKET>(handle_));
}

void UdpSocket::send(const std::uint8_t* bytes, std::size_t size) const {
    const auto s = static_cast<SOCKET>(handle_);
    const auto* data = reinterpret_cast<const char*>(bytes);
    if (::send(s, data, static_cast<int>(size), 0) == static_cast<int>(size)) return;
    const int error = WSAGetLastError();
    // On a datagram socket: an earlier datagram met "port unreachable". This one goes now.
    if (error == WSAECONNRESET) {
        (void)::send(s, data, static_cast<int>(size), 0);
        throw ActionError(UDP_REFUSED_TEXT);
    }
    throw ActionError("UDP 发送失败: 系统错误 " + error_text(error));
}

}  // namespace velanto
