#pragma once
// OSC 1.0 messages: the address, the type tags and the int32, float32 and string arguments, each
// padded to four bytes, numbers big-endian. A message is fixed per action, so it is encoded once
// when the actions are prepared and the moment only hands the bytes to the socket.

#include <cstdint>
#include <vector>

#include "agent/actions/action.h"

namespace velanto {

std::vector<std::uint8_t> encode_osc(const OscAction& action);

}  // namespace velanto
