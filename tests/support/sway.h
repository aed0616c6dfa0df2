#pragma once
// A private Wayland compositor (Sway, headless, software rendering, no input devices of the
// machine) and the test program that records the key events reaching its focused window
// (tests/helpers/wayland_key_recorder.cpp). Sway refuses to run as root: a root test starts it
// as the user "nobody" through runuser, in a runtime directory that user owns; root may still
// connect to its socket. Header-only: the tests and the key-arrival bench share it.

#include <grp.h>
#include <signal.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/forked_child.h"

namespace velanto::fixture {

class Sway {
public:
    Sway() {
        const QString sway = QStandardPaths::findExecutable(QStringLiteral("sway"));
        if (sway.isEmpty()) {
            error_ = "sway is not installed (scripts/setup installs the package sway)";
            return;
        }
        if (!dir_.isValid()) {
            error_ = "no temporary directory for the compositor";
            return;
        }
        const std::string dir = dir_.path().toStdString();
        // No bindings (an empty configuration would still take none, but says so), no XWayland.
        std::ofstream(dir + "/config") << "xwayland disable\n";
        ::chmod((dir + "/config").c_str(), 0644);
        std::vector<std::string> args{"-c", dir + "/config"};
        std::string program = sway.toStdString();
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            const QString runuser =
                QStandardPaths::findExecutable(QStringLiteral("runuser"), {"/usr/sbin", "/sbin", "/usr/bin", "/bin"});
            if (!nobody || runuser.isEmpty()) {
                error_ = "sway refuses root, and there is no user nobody or no runuser to start it as";
                return;
            }
            if (::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
                error_ = "cannot hand the runtime directory to nobody";
                return;
            }
            args.insert(args.begin(), {"-u", "nobody", "--", program});
            program = runuser.toStdString();
        }
        ::chmod(dir.c_str(), 0700);
        ForkedChild::Options options;
        // SWAYSOCK stays as it is: set but empty it would name one abstract socket that a second
        // compositor beside this one could not bind.
        options.env = {{"XDG_RUNTIME_DIR", dir},         {"HOME", dir},
                       {"WLR_BACKENDS", "headless"},     {"WLR_RENDERER", "pixman"},
                       {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WAYLAND_DISPLAY", ""},
                       {"DISPLAY", ""}};
        options.stdout_file = "/dev/null";
        options.stderr_file = dir + "/sway.log";
        process_.emplace(program, args, options);
        if (!process_->started()) {
            error_ = "sway did not start";
            return;
        }
        for (int i = 0; i < 1000 && display_.empty() && process_->running(); ++i) {
            const QStringList sockets = QDir(dir_.path()).entryList({QStringLiteral("wayland-*")}, QDir::System);
            for (const QString& name : sockets)
                if (!name.endsWith(QStringLiteral(".lock"))) display_ = dir + "/" + name.toStdString();
            if (display_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (display_.empty()) error_ = "sway did not open its socket: " + log();
    }
    ~Sway() { stop(); }
    Sway(const Sway&) = delete;

    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // The socket's absolute path, which WAYLAND_DISPLAY may name.
    const std::string& display() const { return display_; }
    // Ends the compositor now (its clients see the connection end).
    void stop() {
        if (!process_) return;
        // The compositor first: runuser then reaps it and ends by itself.
        if (const pid_t child = compositor(); child != process_->pid()) ::kill(child, SIGTERM);
        if (!process_->wait_exit(5000)) process_->terminate();
        process_->wait_exit(10000);
    }
    // Stops (true) or continues (false) the compositor itself, as a hung one would stop
    // answering. Under runuser the compositor is its only child; runuser stops itself when its
    // child stops, and must be continued too.
    void freeze(bool frozen) {
        if (!process_) return;
        const pid_t child = compositor();
        ::kill(child, frozen ? SIGSTOP : SIGCONT);
        if (!frozen && child != process_->pid()) ::kill(process_->pid(), SIGCONT);
    }
    std::string log() const {
        std::ifstream file(dir_.path().toStdString() + "/sway.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    // The compositor's process: runuser's only child, or the process we started.
    pid_t compositor() {
        const pid_t pid = process_->pid();
        if (!process_->running()) return pid;
        std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
        pid_t child = 0;
        return children >> child ? child : pid;
    }

    QTemporaryDir dir_{QStringLiteral("/tmp/velanto-sway-XXXXXX")};
    std::optional<ForkedChild> process_;
    std::string display_;
    std::string error_;
};

// A window of the compositor at `display` that records key events (see
// wayland_key_recorder.cpp). It is ready once it has the keyboard focus: the seat has a keyboard
// only once some keyboard exists, so a test makes its virtual keyboard first.
class WaylandRecorder {
public:
    struct Event {
        bool press;
        long long at_ns;        // CLOCK_REALTIME
        std::string key;        // with every key: the keysym's name ("Control_L")
        std::string modifiers;  // with every key: "Control+Shift", "-" for none
    };

    WaylandRecorder(const QString& program, const std::string& display, bool all = false)
        : process_(program.toStdString(), all ? std::vector<std::string>{"--all"} : std::vector<std::string>{},
                   options(display)) {
        ready_ = process_.started() && wait_line("ready", 30000);
    }
    WaylandRecorder(const WaylandRecorder&) = delete;

    bool ready() const { return ready_; }
    bool focused() const { return focused_; }
    // Waits until the window has (true) or has lost (false) the keyboard focus.
    bool wait_focus(bool focus, int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (focused_ != focus && std::chrono::steady_clock::now() < end) next(50);
        return focused_ == focus;
    }

    // Waits until `n` events in all have arrived (or `timeout_ms` passed); returns all so far.
    std::vector<Event> wait_events(std::size_t n, int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (events_.size() < n && std::chrono::steady_clock::now() < end) next(50);
        return events_;
    }
    void clear() { events_.clear(); }

private:
    static ForkedChild::Options options(const std::string& display) {
        ForkedChild::Options o;
        o.env = {{"WAYLAND_DISPLAY", display}};
        o.pipe_stdin = true;  // it ends when its input closes
        o.stderr_file = {};
        return o;
    }
    bool wait_line(const std::string& wanted, int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end)
            if (next(50) == wanted) return true;
        return false;
    }
    // Reads one line and takes note of what it says.
    std::string next(int timeout_ms) {
        const std::string line = process_.read_line(timeout_ms).value_or("");
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "ready" || kind == "focus") focused_ = true;
        if (kind == "unfocus") focused_ = false;
        if (kind == "press" || kind == "release") {
            Event event{kind == "press", 0, {}, {}};
            fields >> event.at_ns >> event.key >> event.modifiers;
            events_.push_back(event);
        }
        return kind;
    }

    ForkedChild process_;
    bool ready_ = false;
    bool focused_ = false;
    std::vector<Event> events_;
};

}  // namespace velanto::fixture

// In a test: a compositor named `name`, or the test skipped with the reason. The test's program
// defines VELANTO_WAYLAND_KEY_RECORDER (empty when built without the Wayland client headers).
#define START_SWAY(name)                                                                            \
    if (!*VELANTO_WAYLAND_KEY_RECORDER) GTEST_SKIP() << "built without the Wayland client headers"; \
    ::velanto::fixture::Sway name;                                                                   \
    if (!name.running()) GTEST_SKIP() << name.error()
