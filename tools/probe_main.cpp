// velanto-probe: an agent for rehearsals and diagnostics. It runs the agent's session as the window
// does and prints every event record as one JSON line on standard output.
// It presses no key unless --press-keys asks for this system's key sender. Standard input takes
// "ready", "unready", "comp MS" and "quit"; its end, SIGINT and SIGTERM leave the room and exit 0.
// The engine's log lines go to standard error: the probe never attaches the log file, so it
// leaves the user's log alone.
//
// With --check-update it joins nothing: it runs one manual update check and download as the
// window's button does, prints each update event as one JSON line and exits 1 when one of them
// was a failure. --update-key checks as a build with that publisher key would.
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "agent/actions/command_actions.h"
#include "agent/headless/console_loop.h"
#include "agent/headless/headless.h"
#include "agent/keys/keysender.h"
#include "agent/keys/keysender_errors.h"
#include "agent/log/logsetup.h"
#include "agent/net/server_address.h"
#include "agent/session/agent_session.h"
#include "agent/session/unavailable_key.h"
#include "agent/system/stop_signals.h"
#include "agent/updater/fetch/manifest.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/signature/minisign.h"
#include "command_line.h"

using namespace velanto;

namespace {

const char ABOUT[] =
    "Joins a room as the agent's window does and prints each event as one JSON line:\n"
    "  velanto-probe --server URL --room CODE --nickname NAME [--password-file PATH]\n"
    "It presses no key (receipts say \"error\") unless --press-keys is given; --target-app NAME\n"
    "presses only into that program. Standard input:\n"
    "ready | unready | comp MS | quit. End of input, SIGINT or SIGTERM leave the room and\n"
    "exit 0.\n"
    "The room password comes from --password-file (its first line), else --password, else\n"
    "the environment variable VELANTO_ROOM_PASSWORD. A command line is visible to every user\n"
    "of this machine in the process list: prefer the file or the variable.\n"
    "\n"
    "With --check-update it joins nothing:\n"
    "  velanto-probe --check-update --server URL [--platform-key KEY] [--update-key PUBKEY]...\n"
    "It checks the server's update manifest and downloads and verifies the package as the\n"
    "agent's \"检查更新\" does (into the agent's updates directory), prints each update event\n"
    "as one JSON line, and exits 0, or 1 when the check failed. Each verified signature is\n"
    "printed as {\"event\": \"manifest_signature\", \"key_id\", \"trusted_comment\", ...}.\n"
    "\n"
    "A wrong command line exits 2.";

// The options of a join; the update check takes --server and its own.
const std::set<std::string> JOIN_ONLY{"--room",      "--nickname",     "--password",  "--password-file",
                                      "--room-name", "--compensation", "--press-keys",
                                      "--target-app", "--action"};
const std::set<std::string> CHECK_ONLY{"--platform-key", "--update-key"};

bool wants_check_update(const tools::OptionList& given) {
    return std::any_of(given.begin(), given.end(), [](const auto& option) { return option.first == "--check-update"; });
}

std::optional<tools::OptionList> parse_command_line(const QStringList& arguments) {
    tools::CommandLine line(QString::fromUtf8(ABOUT));
    line.option("server", "URL", "The room server's address (http://, https://, ws:// or wss://).");
    line.option("room", "CODE", "The room code to join.");
    line.option("nickname", "NAME", "The name the agent shows in the room.");
    line.option("password-file", "PATH", "Reads the room password from the first line of PATH.");
    line.option("password", "P", "The room password (visible in the process list).");
    line.option("room-name", "NAME", "Asks the server to create the room under this name.");
    line.option("compensation", "MS", "The compensation in whole milliseconds.");
    line.flag("press-keys",
              "Presses Space for each command through this system's key sender, as the window "
              "does (on Linux through XTest on $DISPLAY).");
    line.option("target-app", "NAME",
                "Presses only into the program NAME (its executable's name, without case and "
                "without .exe): brings it forward before each moment, and presses nothing, with an "
                "\"error\" receipt, while another program is in front.");
    line.option("action", "COMMAND=ACTION",
                "What COMMAND (play, pause or test) does at its moment, as the settings file "
                "writes it: key:NAME with optional ctrl+, shift+, alt+, meta+ (key:ctrl+right), or "
                "osc://HOST:PORT/ADDRESS[,i:N|f:X|s:TEXT...], or midi:PORT/MESSAGE with MESSAGE "
                "note:CHANNEL:NOTE:VELOCITY, pc:CHANNEL:PROGRAM, cc:CHANNEL:CONTROLLER:VALUE or "
                "msc:DEVICE:FORMAT:COMMAND[:CUE[:LIST[:PATH]]] (go, stop, resume, load, fire, "
                "all_off, restore, reset); a port that cannot be opened is told at the join with "
                "the ports there are. Repeat it for several actions; a command without one presses "
                "Space.");
    line.flag("check-update", "Runs one manual update check and download instead of joining.");
    line.option("platform-key", "KEY",
                "With --check-update: checks as that platform would (windows-x64, macos-arm64, "
                "...); without it, this system's.");
    line.option("update-key", "PUBKEY",
                "With --check-update: checks as a build with that publisher key would; the "
                "manifest must carry its minisign signature (manifest.json.minisig). PUBKEY is a "
                "minisign public key file or its base64 key text; give it twice for a build "
                "with two keys. Without it, this build's own keys are used.");
    auto options = line.parse(arguments);
    if (!options) return options;
    const bool check = wants_check_update(*options);
    for (const auto& [name, value] : *options) {
        if ((check ? JOIN_ONLY : CHECK_ONLY).contains(name))
            throw tools::UsageError(name + (check ? " does not go with --check-update"
                                                  : " goes only with --check-update"));
    }
    return options;
}

// Every press fails with this text, so receipts say "error" and never claim a press.
constexpr char NO_PRESS_TEXT[] = "探针不按键";

// A minisign public key from a file, or given as its text.
MinisignPublicKey update_key_option(const std::string& value) {
    std::string text = value;
    std::error_code ec;
    if (std::filesystem::is_regular_file(value, ec)) {
        std::ifstream in(value, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    try {
        return parse_minisign_public_key(text);
    } catch (const SignatureError& e) {
        throw tools::UsageError(std::string("--update-key: ") + e.what());
    }
}

// One manual check on this thread, as the window's button runs it on an update thread. A
// probe is never in a show, so downloads need not wait.
int check_update(const tools::OptionList& given) {
    AgentUpdater::Options options;
    ServerAddress server;
    std::vector<MinisignPublicKey> keys;
    for (const auto& [name, value] : given) {
        if (name == "--server") {
            server = value;
        } else if (name == "--platform-key") {
            options.platform_key = value;
        } else if (name == "--update-key") {
            keys.push_back(update_key_option(value));
        }
    }
    if (server.text().empty()) throw tools::UsageError("--check-update needs --server");
    if (!keys.empty()) options.update_keys = std::move(keys);

    std::atomic<bool> failed{false};
    AgentUpdater::Callbacks callbacks;
    callbacks.emit_fn = [&failed](const UpdateEvent& event) {
        if (std::holds_alternative<UpdateFailed>(event)) failed = true;
        print_line(event_line(event));
    };
    callbacks.safety_ok = [] { return true; };
    callbacks.server_url_fn = [server] { return server; };
    callbacks.on_signature = [url = manifest_url_for(server)](const VerifiedSignature& v) {
        Json line = {{"event", "manifest_signature"}, {"url", url},     {"key_id", v.key_id},
                     {"trusted_comment", v.trusted_comment},
                     {"signed_at_s", v.signed_at_s ? Json(*v.signed_at_s) : Json(nullptr)}};
        print_line(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    AgentUpdater updater(std::move(callbacks), std::move(options));
    updater.check_and_download(true);
    return failed ? 1 : 0;
}

// One --action: "play=key:right". Anything the settings file would ignore is a usage error here.
void add_action_option(ActionSettings& settings, const std::string& value) {
    const std::size_t equals = value.find('=');
    const std::string command = value.substr(0, equals);
    const auto known = std::find(ACTION_COMMANDS.begin(), ACTION_COMMANDS.end(), command);
    if (equals == std::string::npos || known == ACTION_COMMANDS.end())
        throw tools::UsageError("--action needs COMMAND=ACTION with COMMAND play, pause or test: " + value);
    const ActionRead read = read_action(value.substr(equals + 1));
    if (!read.ok()) throw tools::UsageError("--action " + value + ": " + read.error());
    auto& list = settings.lists[known - ACTION_COMMANDS.begin()];
    if (list.size() == ACTIONS_PER_COMMAND_MAX)
        throw tools::UsageError("--action: at most " + std::to_string(ACTIONS_PER_COMMAND_MAX) + " per command");
    list.push_back(read.action());
}

// A join as the command line asks for it, with the session's parts it needs: no beep, and the
// key sender only with --press-keys.
struct ProbeJoin {
    JoinRequest request;
    ActionSettings actions;
    SessionDeps deps;
};

ProbeJoin join_options(const tools::OptionList& given) {
    ProbeJoin join;
    JoinRequest& r = join.request;
    std::shared_ptr<KeyPresser> key_sender = std::make_shared<UnavailableKeySender>(NO_PRESS_TEXT);
    if (const char* env = std::getenv(PASSWORD_VARIABLE)) r.password = env;
    bool password_file = false;
    for (const auto& [name, value] : given) {
        if (name == "--server") {
            r.server = value;
            r.server_label = value;
        } else if (name == "--room") {
            r.room = value;
        } else if (name == "--nickname") {
            r.nickname = value;
        } else if (name == "--password") {
            if (!password_file) r.password = value;
        } else if (name == "--password-file") {
            r.password = read_password_file(value);
            if (!r.password) throw tools::UsageError("--password-file: cannot read " + value);
            password_file = true;
        } else if (name == "--room-name") {
            r.room_name = value;
        } else if (name == "--compensation") {
            const double ms = tools::number_option(name, value);
            if (ms != static_cast<std::int64_t>(ms))
                throw tools::UsageError("--compensation needs whole milliseconds");
            r.compensation_ms = static_cast<std::int64_t>(ms);
        } else if (name == "--target-app") {
            r.target_app = value;
        } else if (name == "--action") {
            add_action_option(join.actions, value);
        } else if (name == "--press-keys") {
            try {
                key_sender = std::make_shared<KeySender>(/*dry_run=*/false);
            } catch (const KeySendError& e) {
                throw tools::UsageError(std::string("--press-keys: ") + e.what());
            }
        }
    }
    if (r.server.text().empty() || r.room.empty() || r.nickname.empty())
        throw tools::UsageError("--server, --room and --nickname are required");
    join.deps.make_key_sender = [key_sender] { return key_sender; };
    join.deps.make_beep = [] { return BeepFn(); };  // a probe makes no sound
    join.deps.follow_pushed_updates = false;         // nor downloads what a server offers
    return join;
}

// Standard input, on a thread of its own: each line's work runs on the loop's thread.
void read_console(ConsoleLoop& loop, AgentSession& session) {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        if (command == "quit") break;
        if (command == "ready" || command == "unready") {
            loop.post([&session, ready = command == "ready"] { session.set_ready(ready); });
        } else if (command == "comp") {
            long long ms = 0;
            if (in >> ms)
                loop.post([&session, ms] { session.apply_compensation(ms); });
            else
                std::fprintf(stderr, "velanto-probe: comp needs whole milliseconds\n");
        } else if (!command.empty()) {
            std::fprintf(stderr, "velanto-probe: unknown input %s (ready, unready, comp MS, quit)\n",
                         command.c_str());
        }
    }
    loop.request_stop();
}

}  // namespace

int main(int argc, char** argv) {
    block_stop_signals();
    QCoreApplication app(argc, argv);

    std::optional<ProbeJoin> join;
    try {
        const auto given = parse_command_line(QCoreApplication::arguments());
        if (!given) return 0;
        if (wants_check_update(*given)) {
            const int status = check_update(*given);
            std::fflush(stdout);
            flush_log();
            std::_Exit(status);
        }
        join = join_options(*given);
    } catch (const tools::UsageError& e) {
        std::fprintf(stderr, "velanto-probe: %s (--help lists the options)\n", e.what());
        return 2;
    }

    // The settings stay in memory: the probe leaves the user's file alone.
    SettingsStore settings = SettingsStore::in_memory();
    for (std::size_t command = 0; command < ACTION_COMMANDS.size(); ++command)
        if (!join->actions.lists[command].empty()) settings.save_actions(command, join->actions.lists[command]);
    // Never destroyed: the engine's and the console's threads may outlive main.
    auto* session = new AgentSession(std::move(join->deps), std::move(settings));
    // Every OSC destination that cannot be resolved is told by its log line on standard error.
    session->join(join->request);

    auto* loop = new ConsoleLoop(*session);
    watch_stop_signals([loop] { loop->request_stop(); });
    std::thread(read_console, std::ref(*loop), std::ref(*session)).detach();
    loop->run();
    std::fflush(stdout);
    flush_log();
    std::_Exit(0);
}
