#pragma once
// Where an OSC action's datagrams go, resolved once when the action is prepared. getaddrinfo has
// the same shape on every system; only its header, its start and the words of its failure
// differ, so each half of UdpSocket hands its own calls in and the lookup is written once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "agent/actions/action_error.h"

namespace velanto {

struct UdpDestination {
    int family = 0;                              // the socket's address family
    alignas(8) unsigned char address[128] = {};  // the system's socket address
    std::size_t size = 0;                        // its length as the resolver gave it
};

// Resolves host and port to the first address the system's resolver lists, so that the choice
// between IPv4 and IPv6 is the system's own (its address sorting, /etc/gai.conf). A name may ask
// the resolver and block: never call it in a final stretch. Throws ActionError with the reason in
// Chinese. Any thread.
//
// `system` is the calling half's (or a test's): its type names AddrInfo (struct addrinfo) and
// UNSPEC, DATAGRAM, NUMERIC_SERVICE (AF_UNSPEC, SOCK_DGRAM, AI_NUMERICSERV); it calls lookup and
// release (getaddrinfo, freeaddrinfo) and words a failed lookup with lookup_error(rc).
template <class System>
UdpDestination resolve_udp_destination(const System& system, const std::string& host, std::uint16_t port) {
    typename System::AddrInfo hints{};
    hints.ai_family = System::UNSPEC;
    hints.ai_socktype = System::DATAGRAM;
    hints.ai_flags = System::NUMERIC_SERVICE;
    typename System::AddrInfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = system.lookup(host.c_str(), service.c_str(), &hints, &found); rc != 0 || !found)
        throw ActionError("无法解析 OSC 目标主机「" + host + "」: " + system.lookup_error(rc));
    UdpDestination destination;
    destination.family = found->ai_family;
    destination.size = static_cast<std::size_t>(found->ai_addrlen);
    // Longer than any socket address a system has: the caller refuses it.
    if (destination.size <= sizeof destination.address)
        std::memcpy(destination.address, found->ai_addr, destination.size);
    system.release(found);
    return destination;
}

}  // namespace velanto
