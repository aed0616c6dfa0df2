#pragma once
// The newest manifest signing time this installation has accepted, kept in the update state
// file so that it survives restarts: a manifest signed before it is a replay of an older
// publication (or a server frozen on one) and is refused. Every write of the state file keeps
// the larger of the file's and the record's value (detail::save_state), so the installation,
// health and rollback records never move it back.

#include <cstdint>
#include <optional>

#include "agent/json/json.h"

namespace velanto {

// Member of update-state.json: seconds since the epoch. A file without it (written by an older
// version) has accepted nothing yet.
inline constexpr char NEWEST_SIGNATURE_MEMBER[] = "newest_signature_s";

// The member's value when it is a whole number of seconds not below 0; absent otherwise.
std::optional<std::int64_t> newest_signature_in(const Json& state);

// The newest accepted signing time from the state file. Any thread.
std::optional<std::int64_t> newest_accepted_signature();

// A signing time further ahead of this machine's clock than this is not recorded: one manifest
// signed on a machine whose clock ran ahead would otherwise make every later, correct one a
// replay until the publisher signed later still.
inline constexpr std::int64_t FUTURE_SIGNATURE_SLACK_S = 86400;

// Accepts a manifest signed at `signed_at_s`: throws UpdateError when it is older than the
// newest accepted one, else records it when newer and returns the newest before. A signing time
// more than a day after `now_s` (this machine's clock) passes the comparison but is not recorded,
// with a warning in the log. The load, comparison and save hold the state file's lock. Update
// threads, under the check lock.
std::optional<std::int64_t> accept_signing_time(std::int64_t signed_at_s, std::int64_t now_s);

// Empties the state file but for the newest accepted signing time (the file goes when there is
// none). Any thread.
void clear_state_record();

}  // namespace velanto
