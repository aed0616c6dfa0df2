#pragma once
// A private X server (Xvfb) on a free display number, and the test program that records the
// Space key events reaching a focused window on it (tests/helpers/x_key_recorder.cpp).
// Header-only: the tests and the key-arrival bench share it.

#include <QStandardPaths>
#include <QStringList>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// A focused window on `display` that records Space key events (see x_key_recorder.cpp).
class KeyRecorder {
public:
    struct Event {
        bool press;
        long long at_ns;  // CLOCK_REALTIME
    };

    KeyRecorder(const QString& program, const std::string& display)
        : process_(program.toStdString(), {}, recorder_options(display)) {
        ready_ = process_.started() && next_line(10000) == "ready";
    }
    KeyRecorder(const KeyRecorder&) = delete;

    bool ready() const { return ready_; }

    // Waits until `n` events in all have arrived (or `timeout_ms` passed); returns all so far.
    std::vector<Event> wait_events(std::size_t n, int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (events_.size() < n && std::chrono::steady_clock::now() < end) {
            const std::string line = next_line(50);
            if (line.rfind("press ", 0) == 0) events_.push_back({true, std::stoll(line.substr(6))});
            if (line.rfind("release ", 0) == 0) events_.push_back({false, std::stoll(line.substr(8))});
        }
        return events_;
    }

private:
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
