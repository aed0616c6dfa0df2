#pragma once
// A UDP socket with its destination resolved in advance (udp_destination.h), so that a send at
// the moment is one system call. One half per system (udp_socket_posix.cpp,
// udp_socket_windows.cpp).

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/actions/udp_destination.h"

namespace velanto {

class UdpSocket {
public:
    // Resolves host and port (a name may ask the resolver and block: never call it in a final
    // stretch) and opens a non-blocking socket of the address's family. Throws ActionError with
    // the reason in Chinese. Any thread.
    UdpSocket(const std::string& host, std::uint16_t port);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends one datagram to the destination; never blocks, throws ActionError when the system
    // refuses it. Any thread, several at once.
    void send(const std::uint8_t* bytes, std::size_t size) const;

private:
    std::intptr_t handle_ = -1;
    UdpDestination destination_;
};

}  // namespace velanto
