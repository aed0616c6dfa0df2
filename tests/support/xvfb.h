#pragma once
// A private X server (Xvfb) on a free display number, a window manager on it (openbox), and the
// test program that records the Space key events reaching a focused window on it
// (tests/helpers/x_key_recorder.cpp).
// Header-only: the tests and the key-arrival bench share it.

#include <QStandardPaths>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/foreground/foreground_xlib.h"
#include "support/forked_child.h"

namespace velanto::fixture {

class Xvfb {
public:
    // `extra` goes to the server's command line (for instance "-extension", "XTEST").
    explicit Xvfb(const QStringList& extra = {}) {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) {
            error_ = "Xvfb is not installed (scripts/setup installs the package xvfb)";
            return;
        }
        // -displayfd: the server picks a free number itself and writes it once it listens.
        std::vector<std::string> args{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"};
        for (const QString& word : extra) args.push_back(word.toStdString());
        process_.emplace(program.toStdString(), args, ForkedChild::Options{});  // its warnings go nowhere
        if (!process_->started()) {
            error_ = "Xvfb did not start";
            return;
        }
        const std::string number = process_->read_line(10000).value_or("");
        if (number.empty()) {
            error_ = "Xvfb gave no display number";
            return;
        }
        display_ = ":" + number;
    }
    ~Xvfb() {
        if (process_) process_->terminate();
    }
    Xvfb(const Xvfb&) = delete;

    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& display() const { return display_; }

private:
    std::optional<ForkedChild> process_;
    std::string display_;
    std::string error_;
};

// openbox managing the windows of `display`, ready once it has published the work area on the
// root window: its check window comes earlier, and a window mapped between the two is lost.
class WindowManager {
public:
    explicit WindowManager(const std::string& display) {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
        if (program.isEmpty()) {
            error_ = "openbox is not installed (scripts/setup installs the package openbox)";
            return;
        }
        ForkedChild::Options options;  // a missing menu file is no test's business
        options.env = {{"DISPLAY", display}, {"HOME", home_.path().toStdString()}};  // its caches stay out of the user's
        process_.emplace(program.toStdString(), std::vector<std::string>{"--sm-disable"}, options);
        if (!process_->started() || !announced(display)) error_ = "openbox did not take the display";
    }
    ~WindowManager() {
        if (process_) process_->terminate();
    }
    WindowManager(const WindowManager&) = delete;

    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }

private:
    static bool announced(const std::string& display_name) {
        const X11Calls x = load_xlib_window_api();
        void* display = x.open_display(display_name.c_str());
        if (!display) return false;
        const XAtom work_area = x.intern_atom(display, "_NET_WORKAREA", 0);
        bool found = false;
        for (int i = 0; i < 500 && !found; ++i) {
            XAtom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            x.get_window_property(display, x.default_root_window(display), work_area, 0, 1, 0, 0, &type, &format,
                                  &items, &after, &data);
            found = items > 0;
            if (data) x.free(data);
            if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        x.close_display(display);
        return found;
    }

    QTemporaryDir home_;
    std::optional<ForkedChild> process_;
    std::string error_;
};

// A focused window on `display` that records Space key events (see x_key_recorder.cpp).
class KeyRecorder {
public:
    struct Event {
        bool press;
        long long at_ns;    // CLOCK_REALTIME
        std::string key;    // with every key: the keysym's name ("Control_L")
        unsigned state = 0; // with every key: the modifier mask at the event
    };

    // `all`: record every key, not only Space. `sandboxed`: its window names process 1, as a
    // sandboxed program's does.
    KeyRecorder(const QString& program, const std::string& display, bool all = false, bool sandboxed = false)
        : process_(program.toStdString(), recorder_args(all, sandboxed), recorder_options(display)) {
        ready_ = process_.started() && next_line(45000) == "ready";
    }
    KeyRecorder(const KeyRecorder&) = delete;

    bool ready() const { return ready_; }
    // Takes the focus again, raised, as a user's click would.
    void take_focus() { process_.write("focus\n"); }

    // Waits until `n` events in all have arrived (or `timeout_ms` passed); returns all so far.
    std::vector<Event> wait_events(std::size_t n, int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (events_.size() < n && std::chrono::steady_clock::now() < end) {
            const std::string line = next_line(50);
            std::istringstream fields(line);
            std::string kind;
            Event event{};
            fields >> kind >> event.at_ns >> event.key >> event.state;
            event.press = kind == "press";
            if (kind == "press" || kind == "release") events_.push_back(event);
        }
        return events_;
    }

private:
    static std::vector<std::string> recorder_args(bool all, bool sandboxed) {
        std::vector<std::string> args;
        if (all) args.emplace_back("--all");
        if (sandboxed) args.emplace_back("--sandboxed");
        return args;
    }
    static ForkedChild::Options recorder_options(const std::string& display) {
        ForkedChild::Options options;
        options.env = {{"DISPLAY", display}};
        options.pipe_stdin = true;  // it ends when its input closes
        options.stderr_file = {};
        return options;
    }
    std::string next_line(int timeout_ms) { return process_.read_line(timeout_ms).value_or(""); }

    ForkedChild process_;
    bool ready_ = false;
    std::vector<Event> events_;
};

}  // namespace velanto::fixture
