/*
 * Encodes an OSC action as one datagram: address, type tags, then the arguments in tag order. Each
 * part ends on a multiple of four, which the string padding relies on since it measures the whole
 * buffer.
 */
#include "agent/actions/osc_message.h"

#include <bit>
#include <cstring>
#include <string>

namespace velanto {

namespace {

// The text, its terminating NUL, and NULs up to the next multiple of four.
void put_string(std::vector<std::uint8_t>& out, const std::string& text) {
    out.insert(out.end(), text.begin(), text.end());
    // Always added, so "abc" takes four bytes but "abcd" takes eight.
    out.push_back(0);
    while (out.size() % 4 != 0) out.push_back(0);
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

std::vector<std::uint8_t> encode_osc(const OscAction& action) {
    std::vector<std::uint8_t> out;
    put_string(out, action.address);
    std::string tags = ",";
    for (const OscArg& arg : action.args) tags += arg.type;
    put_string(out, tags);
    for (const OscArg& arg : action.args) {
        // Floats travel as their bit pattern: 1.0f is sent as 3f 80 00 00.
        if (arg.type == 'i') put_u32(out, static_cast<std::uint32_t>(arg.i));
        else if (arg.type == 'f') put_u32(out, std::bit_cast<std::uint32_t>(arg.f));
        else put_string(out, arg.s);
    }
    return out;
}

}  // namespace velanto
