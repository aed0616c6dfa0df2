#include "gui/app/countdown_view.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "agent/json/json.h"
#include "gui/style/constants.h"

namespace velanto {

namespace {

constexpr double RED_FROM_MS = 3000;

// Seconds to one decimal, ties to even on the exact double. A server may send an absurd
// moment; beyond 1e15 s the shortest form keeps the text short.
std::string seconds_text(double ms) {
    const double s = ms / 1000.0;
    if (!(std::fabs(s) < 1e15)) return number_text(s);
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, s, std::chars_format::fixed, 1);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : number_text(s);
}

}  // namespace

CountdownView countdown_view(const std::vector<PendingCommands::Entry>& pending, double now) {
    if (pending.empty()) return {"—", COLOR_DARK};
    // min_element keeps the first of equals: on a tie the earlier-added command wins.
    const auto nearest = std::min_element(pending.begin(), pending.end(), [](auto& a, auto& b) {
        return a.second.local_fire < b.second.local_fire;
    });
    const double remaining = nearest->second.local_fire - now;
    const std::string name = command_text(nearest->second.command);
    if (remaining <= 0) return {name + "执行中", COLOR_RED};
    return {name + " " + seconds_text(remaining) + "s", remaining > RED_FROM_MS ? COLOR_AMBER : COLOR_RED};
}

}  // namespace velanto
