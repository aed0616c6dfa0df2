// The newest accepted signing time in update-state.json.
#include "agent/updater/state/accepted_signature.h"

#include <filesystem>
#include <system_error>

#include "agent/log/logsetup.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

std::string utc_text(std::int64_t epoch_s) {
    // The offset 0 is what the publisher's machine and ours agree on.
    return detail::iso_local_text(epoch_s, 0);
}

}  // namespace

std::optional<std::int64_t> newest_signature_in(const Json& state) {
    if (!state.is_object()) return std::nullopt;
    const auto it = state.find(NEWEST_SIGNATURE_MEMBER);
    if (it == state.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(value);
    }
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return value;
}

std::optional<std::int64_t> newest_accepted_signature() {
    const auto lock = lock_state_file();
    const auto state = load_state_file();
    return state ? newest_signature_in(*state) : std::nullopt;
}

std::optional<std::int64_t> accept_signing_time(std::int64_t signed_at_s, std::int64_t now_s) {
    const auto lock = lock_state_file();
    std::optional<Json> state = load_state_file();
    const std::optional<std::int64_t> newest = state ? newest_signature_in(*state) : std::nullopt;
    if (newest && signed_at_s < *newest)
        throw UpdateError("更新清单的签名时间（" + utc_text(signed_at_s) +
                          "）早于已接受过的签名（" + utc_text(*newest) +
                          "），可能是被重放的旧清单，已拒绝");
    if (newest && signed_at_s == *newest) return newest;
    if (signed_at_s - now_s > FUTURE_SIGNATURE_SLACK_S) {
        log_warning("更新清单的签名时间（" + utc_text(signed_at_s) + "）比本机时钟（" + utc_text(now_s) +
                    "）晚一天以上，不记为已接受的签名：发布方或本机的时钟可能有误");
        return newest;
    }
    if (!state) state = Json::object();
    (*state)[NEWEST_SIGNATURE_MEMBER] = signed_at_s;
    save_state_file(*state);
    return newest;
}

void clear_state_record() {
    const auto lock = lock_state_file();
    const auto state = load_state_file();
    if (const auto newest = state ? newest_signature_in(*state) : std::nullopt) {
        save_state_file(Json{{NEWEST_SIGNATURE_MEMBER, *newest}});
        return;
    }
    std::error_code ec;  // already gone or not removable: the next start-up sees what is there
    std::filesystem::remove(state_path(), ec);
}

}  // namespace velanto
