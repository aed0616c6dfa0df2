// What the room server keeps, bounded whatever its peers send: the last messages and events,
// the last commands, the compensations held for resumes, the rooms that joins created.
#include "agent/log/shown_text.h"
#include "roomserver/roomserver.h"

namespace velanto::roomserver {

namespace {

constexpr std::size_t MAX_EVENTS = 4096;
constexpr std::size_t MAX_HELD_TOKENS = 4096;
constexpr std::size_t KEPT_CUT_TEXT_CHARS = 1024;

// Drops the oldest quarter once a ring is over its bound, so that each arrival costs little.
template <typename T>
void trim_front(std::vector<T>& ring, std::size_t bound) {
    // With a bound of 4096, the 4097th entry removes 1025 and leaves 3072, so the next shift of
    // the vector is 1025 arrivals away.
    if (ring.size() > bound) ring.erase(ring.begin(), ring.begin() + static_cast<long>(ring.size() - bound * 3 / 4));
}

}  // namespace

// A message over the size bound keeps only a cut text and a null Json, so it can't be found by its
// type later. The byte total counts the kept texts, not the parsed values. Once either bound is
// passed, the oldest go until both count and bytes are at three quarters or less.
void RoomServer::keep_received_locked(int conn, const Json& msg, const std::string& raw, double now) {
    if (raw.size() > MAX_KEPT_MESSAGE_BYTES)
        received_.push_back({conn, Json(), shown_text(raw, KEPT_CUT_TEXT_CHARS), now});
    else
        received_.push_back({conn, msg, raw, now});
    received_bytes_ += received_.back().text.size();
    if (received_.size() <= MAX_RECEIVED && received_bytes_ <= MAX_RECEIVED_BYTES) return;
    std::size_t drop = 0;
    while (drop < received_.size() &&
           (received_.size() - drop > MAX_RECEIVED * 3 / 4 || received_bytes_ > MAX_RECEIVED_BYTES * 3 / 4))
        received_bytes_ -= received_[drop++].text.size();
    received_.erase(received_.begin(), received_.begin() + static_cast<long>(drop));
}

void RoomServer::keep_event_locked(int conn, const std::string& what) {
    events_.push_back({conn, what});
    trim_front(events_, MAX_EVENTS);
}

// The order list and the map must lose the same id together; the front is the one dropped first.
void RoomServer::forget_old_commands_locked() {
    while (command_order_.size() > options_.limits.max_commands) {
        commands_.erase(command_order_.front());
        command_order_.erase(command_order_.begin());
    }
}

void RoomServer::hold_comp_locked(const std::string& token, double comp) {
    // Only a new token joins the order list. A second entry for a known one would later evict its
    // compensation too early.
    if (held_comp_.insert_or_assign(token, comp).second) held_order_.push_back(token);
    while (held_order_.size() > MAX_HELD_TOKENS) {
        held_comp_.erase(held_order_.front());
        held_order_.pop_front();
    }
}

// Only rooms created by a join have an entry here; add_room() makes none, so for its rooms this
// does nothing.
void RoomServer::note_room_used_locked(const std::string& code) {
    if (auto it = room_used_ms_.find(code); it != room_used_ms_.end()) it->second = now_ms();
}

// Makes room for `code` in two steps: empty rooms past their keep time go first, then, if still
// full, the longest unused empty one. False means that every counted room has an agent in it.
// Rooms without an entry in room_used_ms_ are neither counted nor removed.
bool RoomServer::room_space_locked(const std::string& code) {
    const double now = now_ms();
    auto empty = [&](const std::string& room) {
        for (auto& [conn, agent] : agents_)
            if (agent.info.room_code == room) return false;
        return true;
    };
    for (auto it = room_used_ms_.begin(); it != room_used_ms_.end();) {
        // The time marks the last join or leave, not presence, so a room with a long-connected
        // agent looks old and must also be checked for agents.
        if (it->first != code && now - it->second > options_.limits.empty_room_keep_ms && empty(it->first)) {
            rooms_.erase(it->first);
            it = room_used_ms_.erase(it);
            ++revision_;
        } else {
            ++it;
        }
    }
    if (rooms_.count(code) || room_used_ms_.size() < options_.limits.max_rooms) return true;
    // Full: the empty room unused longest makes way.
    auto oldest = room_used_ms_.end();
    for (auto it = room_used_ms_.begin(); it != room_used_ms_.end(); ++it)
        if (empty(it->first) && (oldest == room_used_ms_.end() || it->second < oldest->second)) oldest = it;
    if (oldest == room_used_ms_.end()) return false;
    rooms_.erase(oldest->first);
    room_used_ms_.erase(oldest);
    ++revision_;
    return true;
}

}  // namespace velanto::roomserver
