// What the state operations make of a record; no file system here.
#include <cmath>
#include <limits>
#include <stdexcept>

#include "agent/text/text.h"
#include "agent/updater/state/state.h"

namespace velanto {

namespace {

// Missing, null and false give 0, true 1; a fractional number is cut toward zero.
std::int64_t read_streak(const Json& state) {
    const auto it = state.find("crash_streak");
    if (it == state.end() || it->is_null()) return 0;
    const Json& v = *it;
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    // is_number_integer is also true for unsigned values, hence the second test.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    // An unsigned value above the signed maximum matches no branch and reaches the throw instead
    // of wrapping to a negative count.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v.get<std::uint64_t>());
    if (v.is_number_float()) {
        const double cut = std::trunc(v.get<double>());
        // 2^63 is the first double beyond the range; NaN fails both comparisons.
        if (cut >= -9223372036854775808.0 && cut < 9223372036854775808.0)
            return static_cast<std::int64_t>(cut);
    }
    // Strings (even "3"), arrays and objects end here too; the exception passes through
    // decide_gate to its caller.
    throw std::invalid_argument("crash_streak 不是整数: " + utf8_prefix(value_text(v), 64));
}

}  // namespace

namespace detail {

bool true_like(const Json& state, const char* member) {
    const auto it = state.find(member);
    if (it == state.end()) return false;
    switch (it->type()) {
        case Json::value_t::boolean: return it->get<bool>();
        case Json::value_t::number_integer: return it->get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return it->get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return it->get<double>() != 0.0;
        // The text is not interpreted: "false" and "0" count as true.
        case Json::value_t::string: return !it->get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !it->empty();
        default: return false;  // null, discarded, binary
    }
}

// Stricter than true_like: a missing, null or 0 "confirmed" means not watched; only a boolean
// false does.
bool is_watched(const Json& state) {
    if (!state.is_object() || state.empty()) return false;
    const auto it = state.find("confirmed");
    return it != state.end() && it->is_boolean() && !it->get<bool>();
}

std::optional<GateDecision> decide_gate(const Json& state) {
    // Returns before the streak is read, so a malformed count in an unwatched record cannot throw.
    if (!is_watched(state)) return std::nullopt;
    GateDecision d;
    d.streak = read_streak(state);
    const bool armed = true_like(state, "launch_armed");
    const bool clean = true_like(state, "clean_exit");
    d.previous_crashed = armed && !clean;
    // With a stored streak of 1, armed without a clean exit gives 2 and a clean exit gives 0;
    // neither mark leaves it at 1.
    if (d.previous_crashed) {
        if (d.streak < std::numeric_limits<std::int64_t>::max()) ++d.streak;
    } else if (clean) {
        d.streak = 0;
    }
    // Members of the loaded record keep their places; unknown ones stay.
    d.armed = state;
    d.armed["crash_streak"] = d.streak;
    d.armed["launch_armed"] = true;
    d.armed["clean_exit"] = false;
    // Compares the updated count, so the crash that reaches the threshold already asks for the
    // rollback.
    d.roll_back = d.streak >= ROLLBACK_AFTER_CRASHES;
    return d;
}

}  // namespace detail

// Applied "2" with previous "1" becomes applied "1" with previous "2". The record is built afresh,
// so other members are dropped, unlike in decide_gate.
Json state_after_rollback(const std::optional<Json>& before) {
    const Json empty = Json::object();
    const Json& b = before && before->is_object() ? *before : empty;
    Json out = Json::object();
    // A true result also proves the member exists, so at() cannot throw; missing, null or "" gives
    // "unknown".
    out["applied_version"] = detail::true_like(b, "previous_version") ? b.at("previous_version")
                                                                      : Json("unknown");
    out["previous_version"] = b.contains("applied_version") ? b.at("applied_version") : Json();
    out["applied_at"] = now_iso();
    // Makes is_watched false, so decide_gate returns nothing for this record.
    out["confirmed"] = true;
    out["crash_streak"] = 0;
    out["launch_armed"] = false;
    out["clean_exit"] = false;
    return out;
}

}  // namespace velanto
