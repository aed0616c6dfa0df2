// The update state's reader: the bytes of update-state.json through decode_state, then what the
// gate and a rollback make of the record and the newest accepted signing time it holds. A record
// we write must read back as itself.
#include <stdexcept>

#include "agent/updater/state/accepted_signature.h"
#include "agent/updater/state/state.h"
#include "fuzz_support.h"

using namespace velanto;

namespace {

void require_reads_back(const Json& record, const char* property) {
    const std::string text = record.dump(2, ' ', /*ensure_ascii=*/false);
    const auto again = detail::decode_state(text);
    fuzz::require(again.record && *again.record == record, property);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = detail::decode_state(fuzz::as_text(data, size));
    if (!decoded.record) return 0;
    const Json& record = *decoded.record;
    fuzz::require(record.is_object(), "a record is an object");
    fuzz::require(decoded.error.empty(), "a record comes without a warning");
    const auto newest = newest_signature_in(record);
    fuzz::require(!newest || *newest >= 0, "a signing time is never negative");

    std::optional<detail::GateDecision> decision;
    try {
        decision = detail::decide_gate(record);
    } catch (const std::invalid_argument&) {
        return 0;  // an unreadable crash_streak ends the gate through its general handler
    }
    fuzz::require(decision.has_value() == detail::is_watched(record), "only a watched record is armed");
    if (decision) {
        const Json& armed = decision->armed;
        fuzz::require(armed.size() >= record.size(), "arming keeps every member");
        fuzz::require(armed["launch_armed"] == true && armed["clean_exit"] == false, "armed");
        fuzz::require(armed["crash_streak"] == decision->streak, "the count is saved");
        fuzz::require(decision->roll_back == (decision->streak >= ROLLBACK_AFTER_CRASHES),
                      "rolls back at the limit");
        require_reads_back(armed, "an armed record reads back");
    }
    const Json after = state_after_rollback(record);
    fuzz::require(after.size() == 7 && after["confirmed"] == true, "a rollback confirms");
    require_reads_back(after, "an after-rollback record reads back");
    return 0;
}
