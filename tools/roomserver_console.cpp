/*
 * Runs typed commands against the current server and prints the answers as whole lines. execute()
 * splits a line into words, offers them to fault_command() first and then tries its own commands,
 * reaching the server through ServerHost::with(), which makes a restart wait while the call runs.
 * Output goes through LineOutput, whose mutex keeps lines from different threads apart. A
 * std::exception from a command becomes an error line and the console goes on.
 */
#include "roomserver_console.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <vector>

#include "command_line.h"
#include "roomserver_faults.h"
#include "roomserver/roomserver_text.h"

namespace velanto::tools {

namespace {

std::string clock_text() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&secs, &local);
    char buf[32];
    // Taken from the same `now` as the seconds, so the two parts cannot fall on different sides of
    // a second's change.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(ms));
    return buf;
}

// A missing value gives "-" without a unit; 3.5 with `sign` gives "+3.5 ms".
std::string ms_or_dash(const std::optional<double>& value, bool sign = false) {
    return value ? roomserver::detail::fixed_text(*value, 1, sign) + " ms" : "-";
}

}  // namespace

// The time is read before plain() takes the lock, so two threads' lines can come out in the
// reverse order of their times.
void LineOutput::event(const std::string& text) { plain(clock_text() + "  " + text); }

void LineOutput::plain(const std::string& text) {
    // Held over the text, its newline and the flush; otherwise another thread's text could land
    // between a line and its end.
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);  // read through pipes, line by line
}

const char* Console::help_text() {
    // Built on the first call and kept from then on, which is what keeps the returned pointer
    // valid.
    static const std::string text = std::string(
           "console commands:\n"
           "  play [lead_ms]      command.exec \"play\" to every joined agent, at now + lead\n"
           "  pause [lead_ms]     the same with \"pause\"\n"
           "  test [lead_ms]      the same with \"test\"\n"
           "  cancel ID           command.cancel (ID or the start of one)\n"
           "  comp NICKNAME MS    comp.update to that agent, held for its resume\n"
           "  push-update         update.available with <updates>/manifest.json\n"
           "  agents              the joined agents and their last heartbeat\n"
           "  clock-times         the server's own time over each clock request since the last\n"
           "                      look (arrival to the answer's send, us): n, p50, p99, max\n"
           "  help                this text\n"
           "  quit                close every connection and stop\n"
           "faults for rehearsals:\n") + FAULT_HELP;
    return text.c_str();
}

bool Console::execute(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return true;
    const std::string& command = words[0];
    using roomserver::RoomServer;
    try {
        std::string answer;
        // An empty answer means the fault command ran with nothing to report, so no line is
        // printed.
        if (fault_command(words, faults_, answer)) {
            if (!answer.empty()) out_.plain(answer);
        } else if (command == "play" || command == "pause" || command == "test") {
            if (words.size() > 2) throw UsageError("usage: " + command + " [lead_ms]");
            // Without an argument the lead stays empty rather than 0, so command_all() can tell
            // "play" from "play 0".
            std::optional<double> lead;
            if (words.size() == 2) lead = number_option("lead_ms", words[1]);
            host_.with([&](RoomServer& server) { server.command_all(command, lead); });
        } else if (command == "cancel") {
            if (words.size() != 2) throw UsageError("usage: cancel ID");
            host_.with([&](RoomServer& server) { server.cancel_command(words[1]); });
        } else if (command == "comp") {
            if (words.size() < 3) throw UsageError("usage: comp NICKNAME MS");
            std::string nickname = words[1];
            // The last word is the number and all between it and the command is the nickname:
            // "comp Studio Two 12.5" is for "Studio Two". Runs of spaces inside a nickname become
            // one.
            for (std::size_t i = 2; i + 1 < words.size(); ++i) nickname += " " + words[i];
            const double ms = number_option("MS", words.back());
            host_.with([&](RoomServer& server) { server.set_agent_comp(nickname, ms); });
        } else if (command == "push-update") {
            host_.with([&](RoomServer& server) { server.push_update(); });
        } else if (command == "agents") {
            print_agents();
        } else if (command == "clock-times") {
            print_clock_times();
        } else if (command == "help") {
            out_.plain(help_text());
        } else if (command == "quit" || command == "exit") {
            return false;
        } else {
            out_.plain("unknown command " + command + " (type help)");
        }
    } catch (const std::exception& e) {
        // Also reached when with() finds no server after a failed restart; the next line can still
        // be typed.
        out_.plain(std::string("error: ") + e.what());
    }
    return true;
}

void Console::print_clock_times() {
    // Only take() runs under the host's lock; sorting and printing happen on the local list.
    std::vector<double> us = host_.with([](roomserver::RoomServer& server) { return server.clock_answer_times().take(); });
    std::sort(us.begin(), us.end());
    // Nearest rank in the sorted list: for 10 values p50 is rank 5, us[4], and p99 is ceil(9.9) =
    // 10, us[9]. The empty check must come first, as clamp() needs its upper bound to be no less
    // than 1.
    auto rank = [&](double p) {
        if (us.empty()) return 0.0;
        const auto r = static_cast<std::size_t>(std::ceil(p / 100 * static_cast<double>(us.size())));
        return us[std::clamp<std::size_t>(r, 1, us.size()) - 1];
    };
    using roomserver::detail::fixed_text;
    out_.plain("clock answers n " + std::to_string(us.size()) + " p50 " + fixed_text(rank(50), 1) +
               " p99 " + fixed_text(rank(99), 1) + " max " + fixed_text(us.empty() ? 0 : us.back(), 1) + " us");
}

void Console::print_agents() {
    // The lambda returns by value, so printing works on a copy and does not keep a restart
    // waiting.
    const auto agents = host_.with([](roomserver::RoomServer& server) { return server.agents(); });
    if (agents.empty()) {
        out_.plain("no agent has joined");
        return;
    }
    for (const auto& a : agents) {
        out_.plain("  " + a.nickname + "  room " + a.room_code + "  ready " + (a.ready ? "yes" : "no") +
                   "  quality " + (a.quality.empty() ? "-" : a.quality) + "  offset " +
                   ms_or_dash(a.offset_ms, true) + "  rtt " + ms_or_dash(a.rtt_ms) + "  comp " +
                   roomserver::detail::plain(a.compensation_ms) + " ms  pending " +
                   (a.pending.empty() ? "-" : a.pending.substr(0, 8)));
    }
}

}  // namespace velanto::tools
