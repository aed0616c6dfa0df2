#pragma once
// A UDP socket connected to a destination resolved in advance (udp_destination.h), so that a
// send at the moment is one system call, and a receiver that is not listening shows: the
// system reports its "port unreachable" on the next send. One half per system
// (udp_socket_posix.cpp, udp_socket_windows.cpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/actions/udp_destination.h"

namespace velanto {

// The system's resolver behind resolve_udp_destination. A name may ask the resolver and block:
// never call it in a final stretch. Throws ActionError with the reason in Chinese. Any thread.
UdpDestination resolve_udp(const std::string& host, std::uint16_t port);
// A numeric address at once, without the resolver; nothing for a name. Any thread.
std::optional<UdpDestination> numeric_udp(const std::string& host, std::uint16_t port);

// The send's words when the receiver refused an earlier datagram.
inline constexpr char UDP_REFUSED_TEXT[] = "目标端口不可达：之前发出的消息无人接收（接收程序未在监听？）";

class UdpSocket {
public:
    // Opens a non-blocking socket of the destination's family connected to it. Throws
    // ActionError with the reason in Chinese. Any thread.
    explicit UdpSocket(const UdpDestination& destination);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends one datagram; never blocks. Throws ActionError when the system refuses it, and
    // UDP_REFUSED_TEXT after sending it once more when the system reports that the receiver
    // refused an earlier one. Any thread, several at once.
    void send(const std::uint8_t* bytes, std::size_t size) const;
    const UdpDestination& destination() const { return destination_; }

private:
    std::intptr_t handle_ = -1;
    UdpDestination destination_;
};

}  // namespace velanto
