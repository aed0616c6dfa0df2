#pragma once
// A show on one machine: a private X server with a focused window that records Space key
// events, the loopback room server with its clock shifted, and velanto-probe --press-keys as a
// real child process joined to the room and ready. Each command is fired, its receipt awaited
// and its key events matched to it. Header-only: the show test and the key-arrival bench share it.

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
#include "support/forked_child.h"
#include "support/xvfb.h"

namespace velanto::fixture {

// What a show adds to the bare rig: options for the probe, a second program's window that takes
// the focus after the recording one, a window manager.
struct ShowSetup {
    QStringList probe_args{};
    QString other_window{};
    bool window_manager = false;
    bool every_key = false;  // the window records every key (--action ...), not only Space
};

class ShowRig {
public:
    struct Shot {
        roomserver::RoomServer::SentCommand sent;
        Json receipt;                         // null when none came
        std::vector<KeyRecorder::Event> events;  // those that arrived after the ones before
        double arrival_minus_at_ms = 0;        // first event minus `at` on this machine's clock
    };

    ShowRig(const QString& probe, const QString& recorder, double clock_shift_ms, const ShowSetup& setup = {})
        : clock_shift_ms_(clock_shift_ms) {
        if (!xvfb_.running()) {
            error_ = xvfb_.error();
            return;
        }
        if (setup.window_manager) {
            window_manager_.emplace(xvfb_.display());
            if (!window_manager_->running()) {
                error_ = window_manager_->error();
                return;
            }
        }
        window_.emplace(recorder, xvfb_.display(), setup.every_key);
        if (!window_->ready()) {
            error_ = "the recording window did not take the focus";
            return;
        }
        if (!setup.other_window.isEmpty()) {
            other_window_.emplace(setup.other_window, xvfb_.display());
            if (!other_window_->ready()) {
                error_ = "the other program's window did not take the focus";
                return;
            }
        }
        server_.add_room("SHOW", {"排练", ""});
        server_.set_clock_offset_ms(clock_shift_ms);

        // Into a file: a pipe nobody drains would stall the probe's fire threads once full.
        output_ = home_.filePath("probe.out");
        ForkedChild::Options options;
        options.env = {{"HOME", home_.path().toStdString()},  // nothing may touch the user's settings or log
                       {"DISPLAY", xvfb_.display()}};
        options.pipe_stdin = true;
        options.stdout_file = output_.toStdString();
        options.stderr_file = home_.filePath("probe.log").toStdString();  // its engine log lines
        std::vector<std::string> args{"--server", server_.http_url(), "--room", "show", "--nickname", "排练机",
                                      "--press-keys"};
        for (const QString& arg : setup.probe_args) args.push_back(arg.toStdString());
        probe_.emplace(probe.toStdString(), args, options);
        if (!probe_->started()) {
            error_ = "velanto-probe did not start";
            return;
        }
        // Ready once the clock burst is over, so that every command is converted with it.
        if (!wait_output_count("\"clock_sample\"", DENSE_SYNC_SAMPLES)) {
            error_ = "the probe did not synchronise its clock";
            return;
        }
        probe_->write("ready\n");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ready() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!ready()) error_ = "the probe did not report ready";
    }
    ShowRig(const ShowRig&) = delete;

    bool running() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    roomserver::RoomServer& server() { return server_; }
    const std::string& display() const { return xvfb_.display(); }
    KeyRecorder& window() { return *window_; }
    KeyRecorder& other_window() { return *other_window_; }

    // Fires `command` `lead_ms` ahead, waits for its receipt and its two key events (`keys`
    // none when it is to press none).
    Shot fire(const std::string& command, double lead_ms, std::size_t keys = 2) {
        Shot shot;
        shot.sent = server_.command_all(command, lead_ms);
        const std::size_t receipts = ++fired_;
        if (server_.wait_for_count(CMD_RECEIPT, receipts, lead_ms / 1000 + 10))
            shot.receipt = server_.received_of(CMD_RECEIPT)[receipts - 1].msg;
        const auto all = window_->wait_events(seen_ + keys, keys ? 5000 : 300);
        shot.events.assign(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        // In whole nanoseconds first: a wall-clock time in ms as a double keeps only ~0.2 µs.
        if (!shot.events.empty())
            shot.arrival_minus_at_ms =
                static_cast<double>(shot.events[0].at_ns - std::llround(shot.sent.at) * 1'000'000LL) / 1e6 +
                clock_shift_ms_;
        return shot;
    }

    // The probe's latest event record `event` for command `id`, waiting up to `timeout_ms` for it
    // (the probe prints its event after the receipt); null when it printed none.
    Json probe_event(const std::string& event, const std::string& id, int timeout_ms = 0) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            Json found = latest_probe_event(event, id);
            if (!found.is_null() || std::chrono::steady_clock::now() >= end) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Key events up to `count` came from someone else's presses: the next shot matches after them.
    void skip_events(std::size_t count) { seen_ = count; }

    // Every key event so far, after waiting `settle_ms` for stragglers.
    std::vector<KeyRecorder::Event> all_events(int settle_ms) { return window_->wait_events(seen_ + 1, settle_ms); }

private:
    Json latest_probe_event(const std::string& event, const std::string& id) const {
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
    bool ready() const {
        const auto agents = server_.agents();
        return !agents.empty() && agents[0].ready;
    }
    bool wait_output_count(const std::string& part, int n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < end && probe_->running()) {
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
    roomserver::RoomServer server_;
    Xvfb xvfb_;
    std::optional<WindowManager> window_manager_;
    std::optional<KeyRecorder> window_;
    std::optional<KeyRecorder> other_window_;
    QTemporaryDir home_;
    QString output_;
    std::optional<ForkedChild> probe_;  // closing its input ends it
    std::string error_;
    std::size_t fired_ = 0;
    std::size_t seen_ = 0;
};

}  // namespace velanto::fixture
