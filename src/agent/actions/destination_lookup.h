#pragma once
// Looks up where an OSC action's datagrams go, within a deadline: the system's resolver has none
// of its own, so a name is looked up on a thread of its own, which is left to finish alone when
// the deadline passes. Numeric addresses need no look-up and come back at once.

#include <cstdint>
#include <string>
#include <variant>

#include "agent/actions/udp_destination.h"

namespace velanto {

// Each join's look-ups together take no longer than this.
inline constexpr double DESTINATION_LOOKUP_DEADLINE_S = 3;

// The destination, or the reason in Chinese why there is none. Blocks up to `deadline_s`. Any
// thread but a final stretch.
std::variant<UdpDestination, std::string> look_up_within(const std::string& host, std::uint16_t port,
                                                         double deadline_s);

}  // namespace velanto
