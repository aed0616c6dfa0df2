#pragma once
// A show on one machine: a private X server with a focused window that records Space key
// events, the loopback room server with its clock shifted, and velanto-probe --press-keys as a
// real child process joined to the room and ready. Each command is fired, its receipt awaited
// and its key events matched to it. Header-only: the show test and the key-arrival bench share it.

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <QFile>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/protocol.h"
#include "roomserver/roomserver.h"
#include "support/xvfb.h"

namespace velanto::fixture {

class ShowRig {
public:
    struct Shot {
        roomserver::RoomServer::SentCommand sent;
        Json receipt;                         // null when none came
        std::vector<KeyRecorder::Event> events;  // those that arrived after the ones before
        double arrival_minus_at_ms = 0;        // first event minus `at` on this machine's clock
    };

    // `probe_extra`: more of the probe's options (--action ...); the window then records every
    // key, not only Space.
    ShowRig(const QString& probe, const QString& recorder, double clock_shift_ms, const QStringList& probe_extra = {})
        : clock_shift_ms_(clock_shift_ms) {
        if (!xvfb_.running()) {
            error_ = xvfb_.error();
            return;
        }
        window_.emplace(recorder, xvfb_.display(), /*all=*/!probe_extra.isEmpty());
        if (!window_->ready()) {
            error_ = "the recording window did not take the focus";
            return;
        }
        server_.add_room("SHOW", {"排练", ""});
        server_.set_clock_offset_ms(clock_shift_ms);

        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());  // nothing may touch the user's settings or log
        env.insert("DISPLAY", QString::fromStdString(xvfb_.display()));
        probe_.setProcessEnvironment(env);
        // Into a file: a pipe nobody drains would stall the probe's fire threads once full.
        output_ = home_.filePath("probe.out");
        probe_.setStandardOutputFile(output_);
        probe_.setStandardErrorFile(home_.filePath("probe.log"));  // its engine log lines
        probe_.start(probe, QStringList{"--server", QString::fromStdString(server_.http_url()), "--room", "show",
                                        "--nickname", "排练机", "--press-keys"} + probe_extra);
        if (!probe_.waitForStarted(5000)) {
            error_ = "velanto-probe did not start";
            return;
        }
        // Ready once the clock burst is over, so that every command is converted with it.
        if (!wait_output_count("\"clock_sample\"", DENSE_SYNC_SAMPLES)) {
            error_ = "the probe did not synchronise its clock";
            return;
        }
        probe_.write("ready\n");
        probe_.waitForBytesWritten(1000);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ready() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ready()) error_ = "the probe did not report ready";
    }
    ~ShowRig() {
        if (probe_.state() != QProcess::NotRunning) {
            probe_.closeWriteChannel();
            if (!probe_.waitForFinished(5000)) probe_.kill();
            probe_.waitForFinished(5000);
        }
    }
    ShowRig(const ShowRig&) = delete;

    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    roomserver::RoomServer& server() { return server_; }
    const std::string& display() const { return xvfb_.display(); }
    KeyRecorder& window() { return *window_; }

    // Fires `command` `lead_ms` ahead, waits for its receipt and its two key events.
    Shot fire(const std::string& command, double lead_ms) {
        Shot shot;
        shot.sent = server_.command_all(command, lead_ms);
        const std::size_t receipts = ++fired_;
        if (server_.wait_for_count(CMD_RECEIPT, receipts, lead_ms / 1000 + 10))
            shot.receipt = server_.received_of(CMD_RECEIPT)[receipts - 1].msg;
        const auto all = window_->wait_events(seen_ + 2, 5000);
        shot.events.assign(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        // In whole nanoseconds first: a wall-clock time in ms as a double keeps only ~0.2 µs.
        if (!shot.events.empty())
            shot.arrival_minus_at_ms =
                static_cast<double>(shot.events[0].at_ns - std::llround(shot.sent.at) * 1'000'000LL) / 1e6 +
                clock_shift_ms_;
        return shot;
    }

    // The probe's latest event record `event` for command `id`, or null when it printed none.
    Json probe_event(const std::string& event, const std::string& id) const {
        QFile file(output_);
        if (!file.open(QIODevice::ReadOnly)) return nullptr;
        Json found;
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            if (!line.contains(id.c_str())) continue;
            Json record = Json::parse(line.toStdString(), nullptr, false);
            if (record.is_object() && record.value("event", "") == event && record.value("command_id", "") == id)
                found = std::move(record);
        }
        return found;
    }

    // Key events up to `count` came from someone else's presses: the next shot matches after them.
    void skip_events(std::size_t count) { seen_ = count; }

    // Every key event so far, after waiting `settle_ms` for stragglers.
    std::vector<KeyRecorder::Event> all_events(int settle_ms) { return window_->wait_events(seen_ + 1, settle_ms); }

private:
    bool ready() const {
        const auto agents = server_.agents();
        return !agents.empty() && agents[0].ready;
    }
    bool wait_output_count(const std::string& part, int n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end && probe_.state() == QProcess::Running) {
            QFile file(output_);
            const std::string out = file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "";
            int seen = 0;
            for (std::size_t at = out.find(part); at != std::string::npos; at = out.find(part, at + 1)) ++seen;
            if (seen >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    const double clock_shift_ms_;
    // Before any child process: the race checker loses the main thread's locks once Qt has
    // started one, and the server's start-up hands its state over under a lock.
    roomserver::RoomServer server_;
    Xvfb xvfb_;
    std::optional<KeyRecorder> window_;
    QTemporaryDir home_;
    QString output_;
    QProcess probe_;
    std::string error_;
    std::size_t fired_ = 0;
    std::size_t seen_ = 0;
};

}  // namespace velanto::fixture
