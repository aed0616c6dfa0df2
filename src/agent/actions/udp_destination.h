#pragma once
// Where an OSC action's datagrams go, resolved when the action is prepared and again at every
// join of the room. getaddrinfo has
// the same shape on every system; only its header, its start and the words of its failure
// differ, so each half of UdpSocket hands its own calls in and the lookup is written once.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "agent/actions/action_error.h"

namespace velanto {

struct UdpDestination {
    int family = 0;                              // the socket's address family
    alignas(8) unsigned char address[128] = {};  // the system's socket address
    std::size_t size = 0;                        // its length as the resolver gave it
};

// Resolves host and port to the first IPv4 address the system's resolver lists, or its first
// address when it lists none: most show software listens on IPv4 only, and a name such as
// localhost lists ::1 first on many systems. An IPv6 literal ("[::1]" in an action) has IPv6
// answers only. A name may ask the resolver and block: never call it in a final stretch.
// Throws ActionError with the reason in Chinese. Any thread.
//
// With `numeric_only` the resolver is not asked: a host that is no numeric address gives nothing.
//
// `system` is the calling half's (or a test's): its type names AddrInfo (struct addrinfo) and
// UNSPEC, INET, DATAGRAM, NUMERIC_SERVICE, NUMERIC_HOST (AF_UNSPEC, AF_INET, SOCK_DGRAM,
// AI_NUMERICSERV, AI_NUMERICHOST); it calls lookup and release (getaddrinfo, freeaddrinfo) and
// words a failed lookup with lookup_error(rc).
template <class System>
std::optional<UdpDestination> resolve_udp_destination(const System& system, const std::string& host,
                                                      std::uint16_t port, bool numeric_only = false) {
    typename System::AddrInfo hints{};
    hints.ai_family = System::UNSPEC;
    hints.ai_socktype = System::DATAGRAM;
    hints.ai_flags = System::NUMERIC_SERVICE | (numeric_only ? System::NUMERIC_HOST : 0);
    typename System::AddrInfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = system.lookup(host.c_str(), service.c_str(), &hints, &found); rc != 0 || !found) {
        if (numeric_only) return std::nullopt;
        throw ActionError("无法解析 OSC 目标主机「" + host + "」: " + system.lookup_error(rc));
    }
    const typename System::AddrInfo* chosen = found;
    for (const auto* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == System::INET) {
            chosen = entry;
            break;
        }
    }
    UdpDestination destination;
    destination.family = chosen->ai_family;
    destination.size = static_cast<std::size_t>(chosen->ai_addrlen);
    // Longer than any socket address a system has: the caller refuses it.
    if (destination.size <= sizeof destination.address)
        std::memcpy(destination.address, chosen->ai_addr, destination.size);
    system.release(found);
    return destination;
}

inline bool operator==(const UdpDestination& a, const UdpDestination& b) {
    return a.family == b.family && a.size == b.size && a.size <= sizeof a.address &&
           std::memcmp(a.address, b.address, a.size) == 0;
}

}  // namespace velanto
