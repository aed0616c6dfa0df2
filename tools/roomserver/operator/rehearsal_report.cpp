#include "roomserver/operator/rehearsal_report.h"

#include <algorithm>

#include "agent/files/durable_file.h"
#include "roomserver/roomserver_text.h"

namespace velanto::roomserver {

namespace {

// A field as RFC 4180 quotes it. Texts from agents that a spreadsheet would run as a formula
// get a leading apostrophe, so opening the report runs nothing an agent sent.
std::string field(const std::string& text, bool from_agent = true) {
    std::string value = text;
    if (from_agent && !value.empty() && std::string("=+-@\t\r").find(value[0]) != std::string::npos)
        value.insert(0, "'");
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string number(const std::optional<double>& value, int decimals) {
    return value ? detail::fixed_text(*value, decimals) : std::string();
}

}  // namespace

std::string report_csv(const std::vector<RoomServer::CommandRecord>& commands) {
    std::string csv = "command_id,command,agent,at,fired_at,deviation_ms,status,detail\r\n";
    auto row = [&](const RoomServer::CommandRecord& c, const std::string& agent,
                   const RoomServer::Receipt* r) {
        csv += field(c.id, false) + "," + field(c.command, false) + "," + field(agent) + "," +
               detail::fixed_text(c.at, 0) + "," + (r ? number(r->fired_at, 3) : "") + "," +
               (r ? number(r->deviation_ms, 3) : "") + "," +
               (r ? field(r->status)
                  : std::string(c.cancelled     ? "cancelled"
                                : agent.empty() ? "no agent"
                                                : "no receipt")) +
               "," + (r ? field(r->detail) : "") + "\r\n";
    };
    for (const auto& c : commands) {
        for (const auto& r : c.receipts) row(c, r.agent, &r);
        // Those it went to that never answered (a nickname may be shared: count them off).
        std::vector<std::string> silent = c.sent_to;
        for (const auto& r : c.receipts)
            if (auto it = std::find(silent.begin(), silent.end(), r.agent); it != silent.end())
                silent.erase(it);
        for (const auto& agent : silent) row(c, agent, nullptr);
        if (c.sent_to.empty() && c.receipts.empty())
            row(c, "", nullptr);  // sent while no one was joined
    }
    return csv;
}

std::string write_report(const std::filesystem::path& path, const std::string& csv) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    if (std::string error = velanto::detail::write_synced(temp, csv); !error.empty()) return error;
    return velanto::detail::replace_synced(temp, path);
}

}  // namespace velanto::roomserver
