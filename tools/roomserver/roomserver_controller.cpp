// The controller's side of the room server, what it knows of each joined agent, and the one
// line per event that a person watching the server reads.
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "agent/files/app_paths.h"
#include "agent/protocol.h"
#include "agent/text/text.h"
#include "roomserver/agent_text.h"
#include "roomserver/roomserver.h"
#include "roomserver/roomserver_text.h"

namespace velanto::roomserver {

using detail::bool_of;
using detail::fixed_text;
using detail::kept_text;
using detail::num_of;
using detail::plain;
using detail::str_of;

namespace {

// The largest manifest the server pushes; the agent rejects bigger ones anyway.
constexpr std::streamsize MIB_BYTES = 1024 * 1024;
constexpr std::streamsize MAX_MANIFEST_BYTES = 1 * MIB_BYTES;
static_assert(MAX_MANIFEST_BYTES % MIB_BYTES == 0, "its message names it in whole MiB");

std::string agents_text(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " agent" : " agents");
}

}  // namespace

// The caller holds mutex_. The ids are copied out, so a caller can release the lock and then send
// to them, as send_to is called without mutex_ throughout this code.
std::vector<int> RoomServer::joined_conns_locked() const {
    std::vector<int> conns;
    for (auto& [conn, agent] : agents_) conns.push_back(conn);
    return conns;
}

// The sink is copied under mutex_ and called after its release, so a sink may itself call methods
// that lock mutex_, and slow output does not hold up the server. For the same reason no caller may
// hold mutex_ here; the note_..._locked methods collect their lines in a vector instead. Without a
// sink the lines are dropped.
void RoomServer::say(const std::vector<std::string>& lines) const {
    LineSink sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink)
        for (auto& line : lines) sink(detail::console_line(line));
}

void RoomServer::note_http(const std::string& line) const { say({line}); }

// Fixes one firing moment on the server's clock, records the command under the lock, then sends it
// to the connections that were joined at that point. An agent that joins between the lock and the
// sending is not included.
RoomServer::SentCommand RoomServer::command_all(const std::string& command,
                                                std::optional<double> lead_ms) {
    SentCommand sent;
    sent.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    sent.command = command;
    std::vector<int> conns;
    std::vector<std::pair<int, std::optional<ClockView>>> views;  // copied: sent after the lock
    double lead = 0;
    {
        std::lock_guard lock(mutex_);
        // The call's own lead wins, then the server's lead_ms_, then the default. With a server
        // clock of 1000.2 and a lead of 500 the sum is 1500.2, and rounding up makes the moment
        // 1501, so the lead is never shortened.
        lead = lead_ms.value_or(lead_ms_.value_or(DEFAULT_LEAD_MS));
        // A whole millisecond, so that fired_at - at reads directly.
        sent.at = std::ceil(server_clock_locked(now_ms()) + lead);
        conns = joined_conns_locked();
        for (int conn : conns) {
            const ClockView* view = clock_view_locked(conn);
            views.push_back({conn, view ? std::optional(*view) : std::nullopt});
        }
        sent.agents = static_cast<int>(conns.size());
        // Recorded before anything is sent: a receipt that comes back at once must already find
        // the command in commands_, or it would be logged as unknown and not kept.
        record_command_locked(sent.id, command, sent.at, conns);
    }
    Json exec{{"type", CMD_EXEC},
              {"command_id", sent.id},
              {"command", command},
              {"at", static_cast<std::int64_t>(sent.at)}};
    // Agents with a clock of their own get the moment as their clock shows it.
    std::vector<int> plain_conns;
    for (const auto& [conn, view] : views) {
        if (!view) {
            plain_conns.push_back(conn);
            continue;
        }
        // A copy for this connection, since its "at" differs; the command id stays the same, so
        // receipts from all clocks meet in one record.
        Json own = exec;
        own["at"] = view->seen(sent.at);
        send_to({conn}, own);
    }
    send_to(plain_conns, exec);
    say({command + " #" + sent.id.substr(0, 8) + " at " + plain(sent.at) + " (lead " + plain(lead) +
         " ms) -> " + agents_text(conns.size())});
    return sent;
}

// Takes a full id or an unambiguous beginning of one and returns the id that was sent out. With
// commands ab12 and ab9f, "ab1" picks the first, while "ab" throws before anything is marked or
// sent.
std::string RoomServer::cancel_command(const std::string& id) {
    std::string full = id;
    std::vector<int> conns;
    {
        std::lock_guard lock(mutex_);
        // An exact id skips the prefix search. In the search an empty id is excluded explicitly,
        // because as a prefix it would match every command.
        if (!commands_.count(id)) {
            std::vector<std::string> matches;
            for (auto& sent : command_order_)
                if (!id.empty() && sent.rfind(id, 0) == 0) matches.push_back(sent);
            if (matches.size() > 1) throw std::runtime_error("more than one command starts with " + id);
            if (matches.size() == 1) full = matches[0];
        }
        // An id that matches no record changes nothing here, yet the cancel still goes to the
        // agents with the text as given.
        if (auto it = commands_.find(full); it != commands_.end()) {
            it->second.cancelled = true;
            // The new revision makes commands_changed_since report this command again.
            it->second.revision = ++revision_;
        }
        conns = joined_conns_locked();
    }
    send_to(conns, Json{{"type", CMD_CANCEL}, {"command_id", full}});
    // The id may be the caller's own text when nothing matched, hence utf8_prefix here and not the
    // plain substr that command_all uses on its ASCII UUID.
    say({"cancel #" + utf8_prefix(full, 8) + " -> " + agents_text(conns.size())});
    return full;
}

// Nicknames need not be unique among connections: each joined one with this name gets the value,
// and the return value is how many that were. Throws if there is none.
int RoomServer::set_agent_comp(const std::string& nickname, double ms) {
    std::vector<int> conns;
    {
        std::lock_guard lock(mutex_);
        for (auto& [conn, agent] : agents_) {
            if (agent.info.nickname != nickname) continue;
            hold_comp_locked(agent.token, ms);  // a resume of this membership gets it back
            // Shown at once, without waiting for the agent; its next heartbeat that carries
            // compensation_ms overwrites it.
            agent.info.compensation_ms = ms;
            conns.push_back(conn);
        }
        ++revision_;
    }
    if (conns.empty()) throw std::runtime_error("no joined agent is named " + nickname);
    send_to(conns, Json{{"type", COMP_UPDATE}, {"compensation_ms", number_json(ms)}});
    say({"comp " + nickname + " = " + plain(ms) + " ms -> " + agents_text(conns.size())});
    return static_cast<int>(conns.size());
}

// Reads manifest.json afresh on each call, so an edited file needs no restart. Every check on it
// throws before the first send, so agents get either a whole JSON object or nothing.
int RoomServer::push_update() {
    if (options_.updates_dir.empty()) throw std::runtime_error("no updates directory was given");
    const std::filesystem::path path = options_.updates_dir / "manifest.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path_text(path));
    // One byte more than allowed, so an oversized file shows without reading all of it: a file of
    // exactly 1048576 bytes passes, and a longer one yields 1048577 and is refused.
    std::string text(MAX_MANIFEST_BYTES + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read with the stream in a failed state, which is
    // normal here; gcount tells how much really arrived.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (static_cast<std::streamsize>(text.size()) > MAX_MANIFEST_BYTES)
        throw std::runtime_error(path_text(path) + " is larger than " +
                                 std::to_string(MAX_MANIFEST_BYTES / MIB_BYTES) + " MiB");
    const JsonRead read = read_json(text);
    // Asked before the general check, so that excessive nesting gets its own message.
    if (read.status == JsonRead::Status::TooDeep)
        throw std::runtime_error(path_text(path) + " nests deeper than " +
                                 std::to_string(MAX_JSON_DEPTH) + " levels");
    if (!read.ok() || !read.value.is_object())
        throw std::runtime_error(path_text(path) + " holds no JSON object");
    const Json& manifest = read.value;

    std::vector<int> conns;
    {
        std::lock_guard lock(mutex_);
        conns = joined_conns_locked();
    }
    send_to(conns, Json{{"type", UPDATE_AVAILABLE}, {"manifest", manifest}});
    // The version is looked up for the console line alone; a manifest without one is still sent
    // and shows as "?".
    const auto version = manifest.find("version");
    say({"update.available (version " + (version == manifest.end() ? "?" : value_text(*version)) +
         ") -> " + agents_text(conns.size())});
    return static_cast<int>(conns.size());
}

// The caller holds mutex_ and passes a new id. An id goes into both commands_ and command_order_,
// and the readers below rely on finding the same ids in both.
void RoomServer::record_command_locked(const std::string& id, const std::string& command, double at,
                                       const std::vector<int>& conns) {
    CommandRecord& record = commands_[id];
    record.id = id;
    record.command = command;
    record.at = at;
    record.sent_ms = server_clock_locked(now_ms());
    // Nicknames are stored, not connection numbers, so the record stays readable after an agent
    // has left.
    for (int conn : conns)
        if (auto it = agents_.find(conn); it != agents_.end()) record.sent_to.push_back(it->second.info.nickname);
    command_order_.push_back(id);
    record.revision = ++revision_;
    // Comes last because record refers into commands_ and must not be used once old entries have
    // been dealt with.
    forget_old_commands_locked();
}

// Counts agents by comparing room codes, adding 1 per match, so a room without agents is listed
// with 0. Callers learn whether a room has a password, not the password.
std::vector<RoomServer::RoomInfo> RoomServer::rooms() const {
    std::lock_guard lock(mutex_);
    std::vector<RoomInfo> out;
    for (auto& [code, room] : rooms_) {
        RoomInfo info{code, room.name, !room.password.empty(), 0};
        for (auto& [conn, agent] : agents_) info.agents += agent.info.room_code == code;
        out.push_back(info);
    }
    return out;
}

// Copies in the order of sending, which commands_ alone does not give. at() throws if
// command_order_ names an id that commands_ lacks, so the two must be changed together.
std::vector<RoomServer::CommandRecord> RoomServer::commands() const {
    std::lock_guard lock(mutex_);
    std::vector<CommandRecord> out;
    for (auto& id : command_order_) out.push_back(commands_.at(id));
    return out;
}

// Lets a caller fetch just what changed since its last look. If it has seen revision 7 and a
// receipt lifts a command to 8, asking with 7 returns that command and asking with 8 does not. A
// changed command comes back whole, not as a difference.
std::vector<RoomServer::CommandRecord> RoomServer::commands_changed_since(std::uint64_t revision) const {
    std::lock_guard lock(mutex_);
    std::vector<CommandRecord> out;
    for (auto& id : command_order_)
        if (const auto& c = commands_.at(id); c.revision > revision) out.push_back(c);
    return out;
}

// One counter serves agents and commands alike, so a higher value may mean a heartbeat and no
// changed command at all.
std::uint64_t RoomServer::revision() const {
    std::lock_guard lock(mutex_);
    return revision_;
}

// Copies only the info part; the membership token stays inside Agent.
std::vector<RoomServer::AgentInfo> RoomServer::agents() const {
    std::lock_guard lock(mutex_);
    std::vector<AgentInfo> out;
    for (auto& [conn, agent] : agents_) out.push_back(agent.info);
    return out;
}

// Judges a join by the server's reply, not by the request: no reply, a refusal, or AGENT_JOINED.
// Only the last touches agents_. The caller holds mutex_ and prints the lines after releasing it,
// since say() locks it again.
void RoomServer::note_join_locked(int conn, const Json& msg, const std::optional<Json>& reply,
                                  std::vector<std::string>& lines) {
    const std::string nickname = kept_text(msg, "nickname", detail::MAX_NAME_CHARS);
    const std::string room_code = kept_text(msg, "room_code", detail::MAX_NAME_CHARS);
    const std::string version = kept_text(msg, "build_version", detail::MAX_LINE_TEXT_CHARS);
    const std::string target = nickname + " -> room " + room_code;
    if (!reply) {
        lines.push_back("join " + target + " left unanswered");
        return;
    }
    if (str_of(*reply, "type") != AGENT_JOINED) {
        lines.push_back("join refused " + target + ": " + str_of(*reply, "code") + " (" +
                        str_of(*reply, "message") + ")");
        return;
    }
    Agent agent;
    agent.token = str_of(*reply, "token");
    agent.info.conn = conn;
    agent.info.room_code = room_code;
    agent.info.nickname = nickname;
    // Taken from the reply, so a resumed membership shows the compensation the server answered
    // with; 0 if the reply names none.
    agent.info.compensation_ms = num_of(*reply, "compensation_ms").value_or(0.0);
    agent.info.version = version;
    // Replaces any earlier entry of this connection as a whole, so readiness and clock values
    // start over until the next heartbeat.
    agents_[conn] = agent;
    ++revision_;
    lines.push_back("join " + target + (bool_of(*reply, "resumed") ? " (resumed" : " (new") +
                    ", compensation " + plain(agent.info.compensation_ms) + " ms, version " +
                    version + ")");
}

// Turns one message from an agent into state and console lines. The caller holds mutex_. A
// connection that has not joined has no info, so lines name it by number.
void RoomServer::note_agent_message_locked(int conn, const std::string& type, const Json& msg,
                                           JsonRead::Status status,
                                           std::vector<std::string>& lines) {
    const auto found = agents_.find(conn);
    AgentInfo* info = found == agents_.end() ? nullptr : &found->second.info;
    const std::string who = info ? info->nickname : "connection " + std::to_string(conn);

    if (type == AGENT_HEARTBEAT) {
        if (!info) return;
        ++revision_;
        const bool ready = bool_of(msg, "ready");
        // Heartbeats repeat, so one gives a line only when readiness flips; the old value must be
        // compared before it is overwritten below.
        if (ready != info->ready) lines.push_back(who + (ready ? " is ready" : " is not ready"));
        info->ready = ready;
        info->quality = kept_text(msg, "clock_quality", detail::MAX_SHORT_CHARS);
        info->offset_ms = num_of(msg, "clock_offset_ms");
        info->rtt_ms = num_of(msg, "clock_rtt_ms");
        // A missing compensation keeps the last known value, whereas a missing offset or round
        // trip clears the field.
        info->compensation_ms = num_of(msg, "compensation_ms").value_or(info->compensation_ms);
        info->pending = kept_text(msg, "pending_command", detail::MAX_LINE_TEXT_CHARS);
    } else if (type == AGENT_SET_COMP) {
        // Unlike in a heartbeat, a missing value counts as 0 here. An agent that has not joined
        // still gets its line, but nothing is stored.
        const double comp = num_of(msg, "compensation_ms").value_or(0.0);
        if (info) info->compensation_ms = comp;
        ++revision_;
        lines.push_back(who + " set its compensation to " + plain(comp) + " ms");
    } else if (type == CMD_RECEIPT) {
        std::string line = "receipt";
        note_receipt_locked(conn, msg, line);
        lines.push_back(line);
    } else if (type == CLOCK_SYNC_REQ) {
        // unanswered on purpose (set_answer_clock(false))
    } else if (status == JsonRead::Status::TooDeep) {
        lines.push_back(who + " sent JSON nested deeper than " + std::to_string(MAX_JSON_DEPTH) +
                        " levels");
    } else if (msg.is_null()) {
        lines.push_back(who + " sent a text that is not JSON");
    } else {
        lines.push_back(who + " sent an unhandled message" + (type.empty() ? "" : " of type " + type));
    }
}

// Keeps the first receipt of each connection for a sent command; the line tells every one.
void RoomServer::note_receipt_locked(int conn, const Json& msg, std::string& line) {
    const auto found = agents_.find(conn);
    const std::string who = found == agents_.end() ? "connection " + std::to_string(conn)
                                                   : found->second.info.nickname;
    const std::string id = str_of(msg, "command_id");
    const auto command = commands_.find(id);
    const std::string status = kept_text(msg, "status", detail::MAX_SHORT_CHARS);
    const std::string detail = kept_text(msg, "detail", detail::MAX_LINE_TEXT_CHARS);
    // The id must match in full here; prefixes are accepted only by cancel_command.
    if (command != commands_.end()) line += " " + command->second.command;
    line += " #" + utf8_prefix(id, 8) + " from " + who + ": " + status;
    if (!detail.empty()) line += " (" + detail + ")";
    auto fired = num_of(msg, "fired_at");
    // An agent with a clock of its own reports on that clock. This reverses the seen() that
    // command_all applied, so fired and the command's "at" are compared on the server's clock.
    if (const ClockView* view = clock_view_locked(conn); fired && view) fired = view->server_of(*fired);
    if (fired) {
        line += ", fired_at " + plain(*fired);
        if (command != commands_.end())
            line += ", deviation " + fixed_text(*fired - command->second.at, 1, true) + " ms";
        else
            line += ", unknown command";
    } else {
        line += ", no fired_at";
    }
    if (command == commands_.end()) return;
    auto& receipts = command->second.receipts;
    // A repeated receipt has had its line written by now, but leaves the record and its revision
    // alone.
    if (std::any_of(receipts.begin(), receipts.end(), [&](const Receipt& r) { return r.conn == conn; }))
        return;
    Receipt receipt;
    receipt.conn = conn;
    receipt.agent = who;
    receipt.status = status;
    receipt.detail = detail;
    receipt.fired_at = fired;
    // Positive means late: a command set for 1501 and fired at 1503.4 deviates by 2.4 ms. Without
    // fired_at the field stays unset, which differs from a deviation of 0.
    if (fired) receipt.deviation_ms = *fired - command->second.at;
    receipts.push_back(std::move(receipt));
    command->second.revision = ++revision_;
}

}  // namespace velanto::roomserver
