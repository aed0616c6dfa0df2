// velanto-room-server: a local room server for rehearsals, tests and the demo. Standard input is
// the controller's console; every event is printed as one line.
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "agent/json/json.h"
#include "agent/text/text.h"
#include "command_line.h"
#include "roomserver/operator/control_access.h"
#include "roomserver/operator/operator_http.h"
#include "roomserver/operator/rehearsal_report.h"
#include "roomserver/roomserver.h"
#include "roomserver/roomserver_text.h"
#include "roomserver_console.h"
#include "roomserver_faults.h"
#include "roomserver/fault_modes.h"
#include "roomserver/server_host.h"
#include "agent/system/stop_signals.h"

using namespace velanto;
using velanto::roomserver::RoomServer;

namespace {

constexpr int DEFAULT_PORT = 8765;
// A server this slow to read its clock stands for a busy one; more would only break the join.
constexpr double CLOCK_STAMP_DELAY_MAX_MS = 10000;
// A machine's clock is off by seconds to hours and runs tens of ppm off; beyond this it is no clock.
constexpr double AGENT_CLOCK_OFFSET_MAX_MS = 24 * 3600.0 * 1000;
constexpr double AGENT_CLOCK_RATE_MAX_PPM = 1000;
// The operator's token travels in a cookie and an Authorization header; shorter is guessable.
constexpr std::size_t CONTROL_TOKEN_MIN_CHARS = 16;

// The exit codes promised here are produced in main: 2 from the UsageError handler, 1 when
// ServerHost throws or the report cannot be written. Change them together.
const char ABOUT[] =
    "A local room server for rehearsals, tests and the demo: WebSocket /ws, HTTP /update/ and\n"
    "the operator's page at / on one port. Standard input is the controller's console (type help there); every event\n"
    "is printed as one line. A wrong command line exits 2, a port that cannot be opened or a\n"
    "report that cannot be written 1.";

// Only declares the options and splits the command line; values are checked later in configure. An
// empty result tells main to end with status 0 without starting a server. The name passed to
// option() has no dashes, while configure compares names with them, so a new option needs an entry
// in both places.
std::optional<tools::OptionList> parse_command_line(const QStringList& arguments) {
    tools::CommandLine line(QString::fromUtf8(ABOUT));
    line.option("host", "ADDR", "Address to listen on (default 127.0.0.1).");
    line.option("port", "N",
                QString::fromStdString("Port for WebSocket /ws and HTTP /update/ (default " +
                                       std::to_string(DEFAULT_PORT) + "; 0: any free)."));
    line.option("room", "CODE",
                "A room that exists from the start (repeatable); --password and --room-name "
                "after it belong to it. Other rooms are created on join.");
    line.option("password", "P", "The password of the --room before it.");
    line.option("room-name", "NAME", "The name of the --room before it.");
    line.option("clock-offset-ms", "MS", "Shifts the server's clock against this machine's.");
    line.option("clock-drift-ppm", "PPM", "Runs the server's clock PPM parts per million fast (negative: slow).");
    line.option("clock-jitter-ms", "MEAN",
                "Holds each clock answer back on its way to the agent for a random time, "
                "exponential with this mean in ms (stamped before the delay).");
    line.option("clock-stamp-delay-ms", "MS",
                "Reads the server's clock for each clock answer MS after the request arrived, as "
                "a server with a busy event loop does (before any --clock-jitter-ms).");
    line.option("clock-jitter-out-ms", "MEAN",
                "Holds each clock request back on its way in for a random time, exponential with "
                "this mean in ms, before the server reads its clock (after any --clock-stamp-delay-ms).");
    line.option("agent-clock", "NICKNAME=MS,PPM",
                "The agent that joins as NICKNAME sees the server's clock shifted by MS and running "
                "PPM parts per million fast, as a machine with a clock of its own would (repeatable).");
    line.option("lead-ms", "MS", "Lead time sent in agent.joined and used by play/pause/test.");
    line.option("updates", "DIR",
                "Serves DIR/manifest.json, its signature manifest.json.minisig (when present) and "
                "the package files below /update/.");
    line.option("tls-cert", "FILE",
                "PEM certificate (then its chain); with --tls-key the port serves https:// and "
                "wss:// only.");
    line.option("tls-key", "FILE", "PEM private key of that certificate.");
    line.option("control-token", "TOKEN",
                QString::fromStdString("The token the operator's page and API require, also on loopback (" +
                                       std::to_string(CONTROL_TOKEN_MIN_CHARS) +
                                       " or more of A-Z a-z 0-9 - _ . ~; default: none on a loopback "
                                       "address, a fresh one printed at start on any other)."));
    line.option("report", "FILE",
                QString::fromStdString("Writes the last commands (--max-commands, default " +
                                       std::to_string(roomserver::ServerLimits{}.max_commands) +
                                       ") and their receipts as CSV to FILE when the server stops."));
    // A default-constructed ServerLimits supplies the numbers in the help text, so the help
    // follows the struct when a default changes.
    const roomserver::ServerLimits limits;
    line.option("max-commands", "N", "Commands kept for the page, the API and the report; older ones are forgotten.");
    line.option("max-connections", "N",
                QString::fromStdString("Connections open at once, agents included (default " +
                                       std::to_string(limits.max_connections) + "); more are answered 503."));
    line.option("max-connections-per-peer", "N",
                QString::fromStdString("Connections from one address (default " +
                                       std::to_string(limits.max_connections_per_peer) + ")."));
    line.option("request-deadline-ms", "MS",
                QString::fromStdString("Time from an HTTP request's first byte to its last (default " +
                                       std::to_string(limits.request_deadline_ms) +
                                       "); slower requests are answered 408. Heads are bounded to " +
                                       std::to_string(limits.max_head_bytes / 1024) + " KiB, bodies to " +
                                       std::to_string(limits.max_body_bytes / 1024) + " KiB."));
    line.option("allow-ws-origin", "ORIGIN",
                "Lets WebSocket upgrades from this web origin (scheme://host[:port]) reach /ws "
                "(repeatable); agents send no Origin, and any other is refused.");
    // The fault options are declared elsewhere but share this list; configure hands them on to
    // take_fault_option.
    tools::add_fault_options(line);
    return line.parse(arguments);
}

// Everything the command line decides. Members under server go to the ServerHost constructor; the
// rooms, clock values and lead are applied by the setup callback in main, again at each restart.
struct Config {
    RoomServer::Options server;
    // A vector keeps the order of the command line, so back() is the latest --room, the one that
    // --password and --room-name belong to.
    std::vector<std::pair<std::string, RoomServer::Room>> rooms;
    double clock_offset_ms = 0;
    double clock_drift_ppm = 0;
    double clock_jitter_ms = 0;
    double clock_stamp_delay_ms = 0;
    double clock_jitter_out_ms = 0;
    struct AgentClock {
        std::string nickname;
        double offset_ms, rate_ppm;
    };
    std::vector<AgentClock> agent_clocks;
    // Unset leaves the server's own lead time in place; the banner therefore asks the server for
    // the value.
    std::optional<double> lead_ms;
    std::optional<std::string> control_token;
    // An empty path means no report is written.
    std::filesystem::path report;
    tools::FaultConfig faults;
};

// Gives room codes one spelling: "main-1" and "Main-1" both become "MAIN-1".
std::string upper_trimmed(std::string_view text) {
    std::string s(trim(text));
    // Only ASCII letters change. The bytes of a multi-byte UTF-8 character lie outside a to z and
    // pass through untouched, whatever the locale.
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// "stage-left=2500,-100": a nickname, an offset in ms and a rate in ppm.
Config::AgentClock agent_clock_option(const std::string& value) {
    // Searching from the end lets a nickname contain '=' itself. In "stage-left=2500,-100" the '='
    // is at 10 and the comma at 15, so the offset is the 4 characters from 11, "2500", and the
    // rate is everything from 16, "-100". "a=b=5,0" gives the nickname "a=b".
    const auto equals = value.rfind('=');
    const auto comma = value.rfind(',');
    // A '=' at position 0 would mean an empty nickname. The missing comma needs its own test,
    // because npos is the largest value and would pass comma < equals.
    if (equals == std::string::npos || equals == 0 || comma == std::string::npos || comma < equals)
        throw tools::UsageError("--agent-clock needs NICKNAME=MS,PPM: " + value);
    const double offset = tools::number_option("--agent-clock", value.substr(equals + 1, comma - equals - 1));
    const double rate = tools::number_option("--agent-clock", value.substr(comma + 1));
    // Written as a negated "within range" so that NaN is refused too: each comparison with NaN is
    // false. Both limits are inclusive, 86400000 ms and 1000 ppm, which is 1 ms gained or lost per
    // second.
    if (!(std::abs(offset) <= AGENT_CLOCK_OFFSET_MAX_MS && std::abs(rate) <= AGENT_CLOCK_RATE_MAX_PPM))
        throw tools::UsageError("--agent-clock needs an offset within a day and a rate within ±" +
                                roomserver::detail::plain(AGENT_CLOCK_RATE_MAX_PPM) + " ppm: " + value);
    return {value.substr(0, equals), offset, rate};
}

// Walks the options in command-line order: a repeated single-value option overwrites the earlier
// one, while rooms, agent clocks and origins accumulate. A bad value throws UsageError, which main
// turns into exit status 2. Rules that span several options wait until after the loop, since those
// options may come in either order.
Config configure(const tools::OptionList& options) {
    Config config;
    // Set before the loop so that a --port replaces it.
    config.server.port = DEFAULT_PORT;
    for (const auto& [name, value] : options) {
        if (name == "--host") {
            config.server.host = value;
        } else if (name == "--port") {
            const double port = tools::number_option(name, value);
            // The range is tested before the cast, because converting a double that does not fit
            // an int is undefined. The last test refuses fractions: 8765.5 becomes 8765 and
            // differs. Port 0 passes and asks for any free port.
            if (port < 0 || port > 65535 || port != static_cast<int>(port))
                throw tools::UsageError("--port needs a whole number from 0 to 65535");
            config.server.port = static_cast<int>(port);
        } else if (name == "--room") {
            // Normalised before the emptiness test, so a code that trims away to nothing is
            // refused as well.
            const std::string code = upper_trimmed(value);
            if (code.empty()) throw tools::UsageError("--room needs a room code");
            config.rooms.push_back({code, {code, ""}});
        } else if (name == "--password" || name == "--room-name") {
            // back() on an empty vector is undefined, so this check must stay ahead of the
            // assignment. The conditional below picks the field and assigns to it; giving the
            // option twice after one --room keeps the last value.
            if (config.rooms.empty()) throw tools::UsageError(name + " belongs after a --room");
            (name == "--password" ? config.rooms.back().second.password
                                  : config.rooms.back().second.name) = value;
        } else if (name == "--clock-offset-ms") {
            config.clock_offset_ms = tools::number_option(name, value);
        } else if (name == "--clock-drift-ppm") {
            config.clock_drift_ppm = tools::number_option(name, value);
        } else if (name == "--clock-jitter-ms") {
            config.clock_jitter_ms = tools::number_option(name, value);
            // The negated comparison also refuses NaN, which a plain "< 0" test would let through.
            if (!(config.clock_jitter_ms >= 0)) throw tools::UsageError("--clock-jitter-ms needs a mean of 0 or more");
        } else if (name == "--clock-stamp-delay-ms") {
            config.clock_stamp_delay_ms = tools::number_option(name, value);
            if (!(config.clock_stamp_delay_ms >= 0 && config.clock_stamp_delay_ms <= CLOCK_STAMP_DELAY_MAX_MS))
                throw tools::UsageError("--clock-stamp-delay-ms needs 0 to " +
                                        roomserver::detail::plain(CLOCK_STAMP_DELAY_MAX_MS) + " ms");
        } else if (name == "--clock-jitter-out-ms") {
            config.clock_jitter_out_ms = tools::number_option(name, value);
            if (!(config.clock_jitter_out_ms >= 0))
                throw tools::UsageError("--clock-jitter-out-ms needs a mean of 0 or more");
        } else if (name == "--agent-clock") {
            config.agent_clocks.push_back(agent_clock_option(value));
        } else if (name == "--lead-ms") {
            config.lead_ms = tools::number_option(name, value);
        } else if (name == "--updates") {
            // The overload with an error code does not throw: a path that cannot be examined
            // counts as no directory and ends in the usage error.
            std::error_code ec;
            if (!std::filesystem::is_directory(value, ec))
                throw tools::UsageError("--updates needs an existing directory");
            // Made absolute now, so the directory no longer depends on the working directory when
            // files are served later.
            config.server.updates_dir = std::filesystem::absolute(value);
        } else if (name == "--tls-cert") {
            config.server.tls_cert = value;
        } else if (name == "--tls-key") {
            config.server.tls_key = value;
        } else if (name == "--control-token") {
            // It travels in a cookie and an Authorization header: URL-safe characters only.
            const bool safe = value.size() >= CONTROL_TOKEN_MIN_CHARS && std::all_of(value.begin(), value.end(), [](char c) {
                // isalnum is undefined for negative values, and char may be signed, so bytes above
                // 127 need the cast.
                return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
            });
            // The message states the rule without repeating the value, unlike the one for
            // --agent-clock, so a rejected token is not echoed to stderr.
            if (!safe)
                throw tools::UsageError("--control-token needs " + std::to_string(CONTROL_TOKEN_MIN_CHARS) +
                                        " or more characters from A-Z a-z 0-9 - _ . ~");
            config.control_token = value;
        } else if (name == "--max-commands" || name == "--max-connections" ||
                   name == "--max-connections-per-peer" || name == "--request-deadline-ms") {
            const double n = tools::number_option(name, value);
            // One check serves all four options. The upper bound of a million fits int and size_t,
            // so the casts below lose nothing; the floor comparison refuses values such as 2.5,
            // and the negated range refuses NaN.
            if (!(n >= 1 && n <= 1e6) || n != std::floor(n))
                throw tools::UsageError(name + " needs a whole number from 1 to 1000000");
            auto& limits = config.server.limits;
            if (name == "--max-commands") limits.max_commands = static_cast<std::size_t>(n);
            if (name == "--max-connections") limits.max_connections = static_cast<int>(n);
            if (name == "--max-connections-per-peer") limits.max_connections_per_peer = static_cast<int>(n);
            if (name == "--request-deadline-ms") limits.request_deadline_ms = static_cast<int>(n);
        } else if (name == "--allow-ws-origin") {
            if (value.empty()) throw tools::UsageError("--allow-ws-origin needs an origin");
            config.server.ws_origins.push_back(value);
        } else if (tools::take_fault_option(name, value, config.faults)) {
        } else if (name == "--report") {
            if (value.empty()) throw tools::UsageError("--report needs a file name");
            config.report = std::filesystem::absolute(value);
        }
    }
    // True when exactly one of the two is given. It has to follow the loop, as either option may
    // come first.
    if (config.server.tls_cert.empty() != config.server.tls_key.empty())
        throw tools::UsageError("--tls-cert and --tls-key go together");
    // The loop collected the fault options one at a time through take_fault_option, whose branch
    // is empty because the call itself stores the value. Their check runs once the whole set is
    // known.
    tools::check_fault_options(config.faults);
    return config;
}

// Runs inside host->with, because the address and the lead time come from the running server and
// not from the options. Most settings get a line only when they are in effect.
void print_banner(const Config& config, const RoomServer& server,
                  const roomserver::ControlAccess& access, tools::LineOutput& out) {
    // Asked of the server, since the configured port may be 0 and then says nothing about where
    // agents can connect.
    const std::string url = server.http_url();
    out.plain("velanto-room-server listening on " + url);
    // The one line that shows the token: the operator opens this address to get in.
    if (access.required())
        out.plain("  operator page " + url + "/?token=" + access.token() +
                  " (the API takes the header Authorization: Bearer " + access.token() + ")");
    else
        out.plain("  operator page " + url + "/ (open: loopback only)");
    out.plain("  agents join with the server address " + url + " (WebSocket " + "ws" +
              url.substr(4) + "/ws)");
    if (!config.server.tls_cert.empty())
        out.plain("  TLS with the certificate " + config.server.tls_cert.string() +
                  ": agents need its CA in their bundle (cacert.pem beside the program)");
    const std::string& host = config.server.host;
    if (host.empty() || host == "0.0.0.0" || host == "::")
        out.plain("  listening on every address: other machines use this machine's address");
    // Says whether a room has a password but not what it is.
    for (const auto& [code, room] : config.rooms)
        out.plain("  room " + code + " (" + room.name + ", " +
                  (room.password.empty() ? "no password" : "password required") + ")");
    if (config.rooms.empty()) out.plain("  no rooms yet: an agent's join creates its room");
    out.plain("  clock offset " + roomserver::detail::fixed_text(config.clock_offset_ms, 1, true) +
              " ms, lead " + roomserver::detail::plain(server.lead_ms()) + " ms");
    if (config.clock_drift_ppm != 0)
        out.plain("  clock drift " + roomserver::detail::plain(config.clock_drift_ppm) + " ppm");
    if (config.clock_jitter_ms > 0)
        out.plain("  clock answers held back " + roomserver::detail::plain(config.clock_jitter_ms) +
                  " ms on average (exponential)");
    if (config.clock_stamp_delay_ms > 0)
        out.plain("  clock answers stamped " + roomserver::detail::plain(config.clock_stamp_delay_ms) +
                  " ms after their request arrived");
    if (config.clock_jitter_out_ms > 0)
        out.plain("  clock requests held back " + roomserver::detail::plain(config.clock_jitter_out_ms) +
                  " ms on average on their way in (exponential)");
    for (const auto& a : config.agent_clocks)
        out.plain("  agent " + a.nickname + " sees the clock " +
                  roomserver::detail::fixed_text(a.offset_ms, 1, true) + " ms off, running " +
                  roomserver::detail::plain(a.rate_ppm) + " ppm fast");
    if (!config.server.updates_dir.empty()) {
        // The signature's path is formed below with += on a temporary copy, which appends
        // ".minisig" to the file name; the / operator would look for a file inside a directory
        // called manifest.json.
        const auto manifest = config.server.updates_dir / "manifest.json";
        // With an error code the file tests do not throw, so an unreadable path is shown as
        // missing. A missing manifest is no error here; the banner just mentions it.
        std::error_code ec;
        out.plain("  updates from " + config.server.updates_dir.string() + " at " + url +
                  "/update/manifest.json" +
                  (std::filesystem::is_regular_file(manifest, ec) ? "" : " (no manifest.json yet)"));
        // Agents built with a publisher key refuse a manifest without its signature.
        if (!std::filesystem::is_regular_file(std::filesystem::path(manifest) += ".minisig", ec))
            out.plain("  no manifest.json.minisig: only builds without a publisher key take "
                      "this manifest");
    }
    if (!config.report.empty())
        out.plain("  report of every command and receipt to " + config.report.string() + " at the stop");
    out.plain("type help for the console commands");
}

}  // namespace

// Start-up order matters: signals are blocked first, then come the options, the server, the fault
// modes that need the server, the banner, and finally the signal watcher and the console. The main
// thread then sleeps until one of those two asks for a stop, writes the report, closes the
// connections and leaves by _Exit.
int main(int argc, char** argv) {
    // Must precede anything that can start a thread: on POSIX a new thread inherits its creator's
    // signal mask, so threads started earlier would still take the signals themselves.
    block_stop_signals();
    // Needed for arguments(), but exec() is not called: the main thread waits on a condition
    // variable below, so Qt timers or queued slots living on it would not run.
    QCoreApplication app(argc, argv);

    Config config;
    try {
        const auto options = parse_command_line(QCoreApplication::arguments());
        if (!options) return 0;
        config = configure(*options);
    } catch (const tools::UsageError& e) {
        std::fprintf(stderr, "velanto-room-server: %s (--help lists the options)\n", e.what());
        return 2;
    }

    // The same access object goes to the HTTP side and to the banner, so the token printed is the
    // one the page and the API ask for.
    const auto access = roomserver::ControlAccess::for_host(config.server.host, config.control_token);
    static tools::LineOutput out;  // outlives every thread: the process ends by _Exit
    // Built before the server, which hands it to the operator's page; lives to the end (_Exit).
    static roomserver::ServerHost* host = nullptr;
    // Starts as null because FaultModes needs the host, while the host's HTTP side needs a way to
    // reach FaultModes. The callback below loads the pointer at each call and can return null
    // until it is set; atomic, since that call may come from another thread.
    static std::atomic<roomserver::FaultModes*> faults = nullptr;
    config.server.http_side = roomserver::OperatorHttp::side(access, [] { return faults.load(); });
    // Every start of the server, the first and each restart, gets the same set-up.
    auto setup = [config](RoomServer& server) {
        // The callback holds its own copy of config, so a later restart does not depend on main's
        // variable. Anything set on a server outside this callback is not repeated at a restart.
        for (const auto& [code, room] : config.rooms) server.add_room(code, room);
        server.set_clock_offset_ms(config.clock_offset_ms);
        server.set_clock_drift_ppm(config.clock_drift_ppm);
        server.set_clock_jitter_ms(config.clock_jitter_ms);
        server.set_clock_stamp_delay_ms(config.clock_stamp_delay_ms);
        server.set_clock_jitter_out_ms(config.clock_jitter_out_ms);
        for (const auto& a : config.agent_clocks) server.set_agent_clock(a.nickname, a.offset_ms, a.rate_ppm);
        if (config.lead_ms) server.set_lead_ms(config.lead_ms);
        // The sink captures nothing and reaches out as a static, so it stays valid for as long as
        // the server may print.
        server.set_line_sink([](const std::string& line) { out.event(line); });
    };
    try {
        // Deliberately not deleted: the detached console thread and the fault modes use it until
        // the process ends. A failure to start, such as a port in use, arrives as an exception and
        // gives status 1.
        host = new roomserver::ServerHost(config.server, setup);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "velanto-room-server: %s\n", e.what());
        return 1;
    }
    // The assignment is an atomic store of a fully built object, so a thread that sees the pointer
    // also sees its contents.
    faults = new roomserver::FaultModes(*host, [](const std::string& line) { out.event(line); });
    // The server is reached through with() because a restart sets up a server anew; do not keep
    // the reference beyond the call.
    host->with([&](RoomServer& server) { print_banner(config, server, access, out); });
    // After the banner, so that lines from the faults follow the address and the settings.
    tools::start_faults(config.faults, *faults.load());

    // The stop state is static so that request_stop needs no captures and can be copied into
    // threads that are never joined.
    static std::mutex stop_mutex;
    static std::condition_variable stop_cv;
    static bool stop = false;
    auto request_stop = [] {
        // Changing stop under the mutex closes the gap between the waiter's check and its sleep;
        // otherwise the notification could fall in between and be lost. Calling this more than
        // once does no harm.
        std::lock_guard lock(stop_mutex);
        stop = true;
        stop_cv.notify_all();
    };
    watch_stop_signals(request_stop);

    // The console reads on its own thread; the server's loop runs on the server's.
    static tools::Console console(*host, *faults.load(), out);
    // Detached because getline can block for good and could not be joined at the stop. End of
    // input ends this thread but not the server, so it can run with standard input closed.
    std::thread([request_stop] {
        for (std::string line; std::getline(std::cin, line);) {
            // A false result means the console asked for the end: it stops the reading and wakes
            // the main thread.
            if (!console.execute(line)) return request_stop();
        }
        out.event("console closed (end of input); the server runs until SIGINT or SIGTERM");
    }).detach();

    {
        std::unique_lock lock(stop_mutex);
        // The predicate covers spurious wake-ups and a stop requested before this wait began. The
        // enclosing block releases the mutex before the shutdown, so a second request does not
        // hang on it.
        stop_cv.wait(lock, [] { return stop; });
    }
    out.event("stopping: closing every connection");
    int status = 0;
    try {
    // The report comes first, while the server still holds its commands and before the connections
    // go. An exception from here is printed as an event and sets status 1, and the process still
    // reaches its normal exit below.
    host->with([&](RoomServer& server) {
        if (!config.report.empty()) {
            // An empty string means success; otherwise it is the reason, which is printed and
            // makes the exit status 1 without skipping the closing of connections.
            const std::string error =
                roomserver::write_report(config.report, roomserver::report_csv(server.commands()));
            out.event(error.empty() ? "report written to " + config.report.string()
                                    : "cannot write the report " + config.report.string() + ": " + error);
            if (!error.empty()) status = 1;
        }
        // Gives the connections up to 50 × 20 ms, about a second, to finish closing, and goes on
        // as soon as none is open. Whatever remains then ends with the process.
        server.close_all();
        for (int i = 0; i < 50 && server.open_connections() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    } catch (const std::exception& e) {
        out.event(e.what());
        status = 1;
    }
    // _Exit does not flush stdio buffers, so without this the last lines could be lost when stdout
    // is a pipe or a file.
    std::fflush(stdout);
    // Threads still run (server, console); leave without racing static destructors.
    std::_Exit(status);
}
