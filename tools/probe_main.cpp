// velanto-probe: a headless agent for rehearsals and diagnostics. It runs the engine on its own
// thread as the window does and prints every event record as one JSON line on standard output.
// It presses no key unless --press-keys asks for this system's key sender. Standard input takes
// "ready", "unready", "comp MS" and "quit"; its end, SIGINT and SIGTERM leave the room and exit 0.
// The engine's log lines go to standard error: the probe never attaches the log file, so it
// leaves the user's log alone.
//
// With --check-update it joins nothing: it runs one manual update check and download as the
// window's button does, prints each update event as one JSON line and exits 1 when one of them
// was a failure. --update-key checks as a build with that publisher key would.
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/engine/engine.h"
#include "agent/keys/keypresser.h"
#include "agent/keys/keysender.h"
#include "agent/log/logsetup.h"
#include "agent/updater/fetch/manifest.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/signature/minisign.h"
#include "options.h"
#include "stop_signals.h"

using namespace velanto;

namespace {

const char USAGE[] =
    "usage: velanto-probe --server URL --room CODE --nickname NAME\n"
    "                     [--password-file PATH | --password P] [--room-name NAME]\n"
    "                     [--compensation MS] [--press-keys]\n"
    "  The room password comes from --password-file (its first line), else --password, else\n"
    "  the environment variable VELANTO_ROOM_PASSWORD. A command line is visible to every user\n"
    "  of this machine in the process list: prefer the file or the variable.\n"
    "  Joins like the agent's window and prints each event as one JSON line. It presses no\n"
    "  key (receipts say \"error\") unless --press-keys is given: then each command presses\n"
    "  Space through this system's key sender, as the window does (on Linux through XTest on\n"
    "  $DISPLAY).\n"
    "  Standard input: ready | unready | comp MS | quit. End of input, SIGINT or SIGTERM\n"
    "  leave the room and exit 0.\n"
    "       velanto-probe --check-update --server URL [--platform-key KEY]\n"
    "                     [--update-key PUBKEY]...\n"
    "  Checks the server's update manifest and downloads and verifies the package as the\n"
    "  agent's \"检查更新\" does (into the agent's updates directory), prints each update\n"
    "  event as one JSON line, and exits 0, or 1 when the check failed. --platform-key checks\n"
    "  as that platform would (windows-x64, macos-arm64, ...); without it, this system's.\n"
    "  --update-key checks as a build with that publisher key would: the manifest must carry\n"
    "  its minisign signature (manifest.json.minisig). PUBKEY is a minisign public key file or\n"
    "  its base64 key text; give it twice for a build with two keys. Each verified signature\n"
    "  is printed as {\"event\": \"manifest_signature\", \"key_id\", \"trusted_comment\", ...}.\n"
    "  Without --update-key, this build's own keys are used.\n";

// Every press fails with a text, so receipts say "error" and never claim a press.
class NoKeyPresser : public KeyPresser {
public:
    void press_space() override { throw std::runtime_error("探针不按键"); }
};

std::mutex out_mutex;

void print_line(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);  // read through pipes, record by record
}

bool wants_check_update(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--check-update") return true;
    return false;
}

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
int check_update(int argc, char** argv) {
    AgentUpdater::Options options;
    std::string server;
    std::vector<MinisignPublicKey> keys;
    for (const auto& [name, value] : tools::parse_options(
             argc, argv, {"--server", "--platform-key", "--update-key"}, {"--check-update"})) {
        if (name == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (name == "--server") {
            server = value;
        } else if (name == "--platform-key") {
            options.platform_key = value;
        } else if (name == "--update-key") {
            keys.push_back(update_key_option(value));
        }
    }
    if (server.empty()) throw tools::UsageError("--check-update needs --server");
    if (!keys.empty()) options.update_keys = std::move(keys);

    std::atomic<bool> failed{false};
    AgentUpdater::Callbacks callbacks;
    callbacks.emit_fn = [&failed](const Json& record) {
        if (record.value("event", "") == "update_failed") failed = true;
        print_line(record.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    callbacks.safety_ok = [] { return true; };
    callbacks.server_url_fn = [server] { return server; };
    callbacks.on_signature = [url = manifest_url_for(server)](const VerifiedSignature& v) {
        Json line = {{"event", "manifest_signature"}, {"url", url},     {"key_id", v.key_id},
                     {"trusted_comment", v.trusted_comment}, {"prehashed", v.prehashed}};
        print_line(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    AgentUpdater updater(std::move(callbacks), std::move(options));
    updater.check_and_download(true);
    return failed ? 1 : 0;
}

constexpr char PASSWORD_VARIABLE[] = "VELANTO_ROOM_PASSWORD";

// The first line of the file, without its line break.
std::string read_password_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || (!std::getline(in, line) && !in.eof()))
        throw tools::UsageError("--password-file: cannot read " + path);
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

AgentEngine::Options parse(int argc, char** argv) {
    AgentEngine::Options o;
    o.key_sender = std::make_shared<NoKeyPresser>();
    const auto options =
        tools::parse_options(argc, argv, {"--server", "--room", "--nickname", "--password", "--password-file", "--room-name",
                              "--compensation"},
                             {"--press-keys"});
    if (const char* env = std::getenv(PASSWORD_VARIABLE)) o.password = env;
    bool password_file = false;
    for (const auto& [name, value] : options) {
        if (name == "--help") {
            std::fputs(USAGE, stdout);
            std::exit(0);
        } else if (name == "--server") {
            o.server_url = value;
        } else if (name == "--room") {
            o.room_code = value;
        } else if (name == "--nickname") {
            o.nickname = value;
        } else if (name == "--password") {
            if (!password_file) o.password = value;
        } else if (name == "--password-file") {
            o.password = read_password_file(value);
            password_file = true;
        } else if (name == "--room-name") {
            o.room_name = value;
        } else if (name == "--compensation") {
            const double ms = tools::number_option(name, value);
            if (ms != static_cast<std::int64_t>(ms))
                throw tools::UsageError("--compensation needs whole milliseconds");
            o.compensation_ms = ms;
        } else if (name == "--press-keys") {
            try {
                o.key_sender = std::make_shared<KeySender>(/*dry_run=*/false);
            } catch (const KeySendError& e) {
                throw tools::UsageError(std::string("--press-keys: ") + e.what());
            }
        }
    }
    if (o.server_url.empty() || o.room_code.empty() || o.nickname.empty())
        throw tools::UsageError("--server, --room and --nickname are required");
    return o;
}

std::mutex stop_mutex;
std::condition_variable stop_cv;
bool stop = false;

void request_stop() {
    std::lock_guard lock(stop_mutex);
    stop = true;
    stop_cv.notify_all();
}

void read_console(const std::weak_ptr<AgentEngine>& weak) {
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        auto engine = weak.lock();
        if (!engine || command == "quit") break;
        if (command == "ready" || command == "unready") {
            engine->set_ready(command == "ready");
        } else if (command == "comp") {
            long long ms = 0;
            if (in >> ms)
                engine->set_compensation(ms);
            else
                std::fprintf(stderr, "velanto-probe: comp needs whole milliseconds\n");
        } else if (!command.empty()) {
            std::fprintf(stderr, "velanto-probe: unknown input %s (ready, unready, comp MS, quit)\n",
                         command.c_str());
        }
    }
    request_stop();
}

}  // namespace

int main(int argc, char** argv) {
    tools::block_stop_signals();
    QCoreApplication app(argc, argv);

    if (wants_check_update(argc, argv)) {
        int status = 2;
        try {
            status = check_update(argc, argv);
        } catch (const tools::UsageError& e) {
            std::fprintf(stderr, "velanto-probe: %s\n%s", e.what(), USAGE);
        }
        std::fflush(stdout);
        flush_log();
        std::_Exit(status);
    }

    AgentEngine::Options options;
    try {
        options = parse(argc, argv);
    } catch (const tools::UsageError& e) {
        std::fprintf(stderr, "velanto-probe: %s\n%s", e.what(), USAGE);
        return 2;
    }
    options.on_event = [](const Json& record) {
        print_line(record.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    // No beep function: a probe makes no sound.

    auto engine = AgentEngine::create(std::move(options));
    const std::weak_ptr<AgentEngine> weak = engine;
    start_engine_thread(engine).detach();

    tools::watch_stop_signals(request_stop);
    std::thread(read_console, weak).detach();

    {
        std::unique_lock lock(stop_mutex);
        stop_cv.wait(lock, [] { return stop; });
    }
    // Leave as the window does; the engine thread and the fire threads then let go of the
    // engine. A back-off pause is not cut short, so the wait is bounded.
    engine->disconnect();
    engine.reset();
    for (int i = 0; i < 150 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard lock(out_mutex);
        std::fflush(stdout);
    }
    flush_log();
    std::_Exit(0);
}
