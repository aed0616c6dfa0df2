#include "roomserver/operator/rehearsal_report.h"

#include <algorithm>
#include <initializer_list>

#include "agent/files/durable_file.h"
#include "roomserver/roomserver_text.h"

namespace velanto::roomserver {

namespace {

// Every field quoted (RFC 4180), so that no separator a spreadsheet's locale uses (comma,
// semicolon, tab) splits an agent's text into a cell of its own. Texts from agents that a
// spreadsheet would run as a formula get a leading apostrophe.
std::string field(const std::string& text, bool from_agent = true) {
    std::string quoted = "\"";
    if (from_agent && !text.empty() && std::string("=+-@\t\r|").find(text[0]) != std::string::npos)
        quoted += '\'';
    for (char c : text) {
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
    std::string csv;
    auto line = [&](std::initializer_list<std::string> fields) {
        for (const auto& f : fields) {
            if (&f != fields.begin()) csv += ',';
            csv += f;
        }
        csv += "\r\n";
    };
    auto ours = [](const std::string& text) { return field(text, false); };
    line({ours("command_id"), ours("command"), ours("agent"), ours("at"), ours("fired_at"),
          ours("deviation_ms"), ours("status"), ours("detail")});
    auto row = [&](const RoomServer::CommandRecord& c, const std::string& agent,
                   const RoomServer::Receipt* r) {
        const std::string unanswered = c.cancelled     ? "cancelled"
                                       : agent.empty() ? "no agent"
                                                       : "no receipt";
        line({ours(c.id), ours(c.command), field(agent), ours(detail::fixed_text(c.at, 0)),
              ours(r ? number(r->fired_at, 3) : ""), ours(r ? number(r->deviation_ms, 3) : ""),
              r ? field(r->status) : ours(unanswered), r ? field(r->detail) : ours("")});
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
