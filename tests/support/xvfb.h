#pragma once
// A private X server (Xvfb) on a free display number, and the test program that records the
// Space key events reaching a focused window on it (tests/helpers/x_key_recorder.cpp).
// Header-only: the tests and the key-arrival bench share it.

#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
        process_.setStandardErrorFile(QProcess::nullDevice());  // its warnings are no test's business
        process_.start(program, QStringList{"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"} + extra);
        if (!process_.waitForStarted(5000)) {
            error_ = "Xvfb did not start";
            return;
        }
        while (!process_.canReadLine() && process_.waitForReadyRead(10000)) {
        }
        const QByteArray number = process_.readLine().trimmed();
        if (number.isEmpty()) {
            error_ = "Xvfb gave no display number";
            return;
        }
        display_ = ":" + number.toStdString();
    }
    ~Xvfb() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    Xvfb(const Xvfb&) = delete;

    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    // ":N"
    const std::string& display() const { return display_; }

private:
    QProcess process_;
    std::string display_;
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

    // `all`: record every key, not only Space.
    KeyRecorder(const QString& program, const std::string& display, bool all = false) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
        process_.setProcessEnvironment(env);
        process_.start(program, all ? QStringList{QStringLiteral("--all")} : QStringList{});
        ready_ = process_.waitForStarted(5000) && next_line(10000) == "ready";
    }
    ~KeyRecorder() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    KeyRecorder(const KeyRecorder&) = delete;

    bool ready() const { return ready_; }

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
    std::string next_line(int timeout_ms) {
        if (!process_.canReadLine()) process_.waitForReadyRead(timeout_ms);
        if (!process_.canReadLine()) return {};
        return process_.readLine().trimmed().toStdString();
    }

    QProcess process_;
    bool ready_ = false;
    std::vector<Event> events_;
};

}  // namespace velanto::fixture
