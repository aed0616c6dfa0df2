#pragma once
// A private JACK server on the dummy driver (no sound hardware) under a name of the test's own,
// and a JACK client that records every MIDI message reaching its input port with the moment its
// frame stands for. Header-only: the MIDI tests and the MIDI arrival bench share it.

#include <jack/jack.h>
#include <jack/midiport.h>

#include <QStandardPaths>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/forked_child.h"

namespace velanto::fixture {

// jackd -n NAME -d dummy; JACK_DEFAULT_SERVER points this process's clients at it while it lives.
// Tests run it without real-time scheduling, which a container may refuse; the bench asks for it.
class JackServer {
public:
    explicit JackServer(int period_frames = 256, bool realtime = false, int rate = 48000)
        : period_(period_frames), rate_(rate) {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("jackd"));
        if (program.isEmpty()) {
            missing_ = true;
            error_ = "jackd is not installed (scripts/setup installs the package jackd2)";
            return;
        }
        static int serial = 0;
        name_ = "velanto-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
        ForkedChild::Options options;
        options.env = {{"JACK_NO_AUDIO_RESERVATION", "1"}};
        options.stdout_file = "/dev/null";
        std::vector<std::string> args{"-n", name_};
        // Tests wait for every client in each period (synchronous mode, a generous timeout): a
        // client that a loaded or instrumented machine schedules late then delays the period
        // instead of losing its messages. The bench keeps the server's usual mode.
        if (!realtime) {
            for (const char* word : {"--no-realtime", "--sync", "--timeout", "2000"}) args.push_back(word);
        }
        for (const std::string& word : {std::string("-d"), std::string("dummy"), std::string("-r"), std::to_string(rate),
                                        std::string("-p"), std::to_string(period_frames)})
            args.push_back(word);
        process_.emplace(program.toStdString(), args, options);
        if (!process_->started()) {
            error_ = "jackd did not start";
            return;
        }
        // The poll below meets a server not yet listening: libjack's complaints are no test's business.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        const char* before = std::getenv("JACK_DEFAULT_SERVER");
        if (before) previous_ = before;
        ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
        for (int i = 0; i < 250; ++i) {
            if (jack_client_t* probe = jack_client_open("velanto-wait", JackNoStartServer, nullptr)) {
                jack_client_close(probe);
                return;
            }
            if (!process_->running()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        error_ = "jackd " + name_ + " did not answer";
    }
    ~JackServer() {
        if (previous_)
            ::setenv("JACK_DEFAULT_SERVER", previous_->c_str(), 1);
        else
            ::unsetenv("JACK_DEFAULT_SERVER");
        if (process_) {
            process_->terminate();
            process_->wait_exit(5000);
        }
    }
    JackServer(const JackServer&) = delete;

    bool running() const { return error_.empty(); }
    // jackd is not installed: the only reason a test may skip.
    bool missing() const { return missing_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    double period_ms() const { return 1000.0 * period_ / rate_; }

private:
    int period_, rate_;
    std::string name_;
    std::optional<std::string> previous_;
    std::optional<ForkedChild> process_;
    std::string error_;
    bool missing_ = false;
};

// A JACK client "CLIENT" with the MIDI input port "CLIENT:in" (the agent's output port names it).
class MidiReceiver {
public:
    struct Message {
        std::vector<std::uint8_t> bytes;
        jack_time_t at_us;    // the moment of the message's frame, on JACK's clock (jack_get_time)
        jack_time_t seen_us;  // when the receiver's process callback ran, on the same clock
    };

    explicit MidiReceiver(const std::string& client) {
        jack_client_t* opened = jack_client_open(
            client.c_str(), static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), nullptr);
        if (!opened) return;
        client_ = opened;
        port_ = jack_port_register(opened, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(opened, &MidiReceiver::process, this);
        if (!port_ || jack_activate(opened) != 0) close();
    }
    ~MidiReceiver() { close(); }
    MidiReceiver(const MidiReceiver&) = delete;

    bool running() const { return client_ != nullptr; }
    // The receiver leaves the server: its port vanishes as an unplugged interface's does.
    void close() {
        if (jack_client_t* client = client_.exchange(nullptr)) jack_client_close(client);
    }
    // Waits until a sender is connected to the port and JACK has run two periods since, so that
    // the connection is part of the graph that carries the next message. A join comes seconds
    // before a moment; a test sends at once.
    bool wait_connected(double period_ms, int timeout_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (jack_port_connected(port_.load()) == 0) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(2 * period_ms));
        return true;
    }
    // Waits up to `timeout_ms` for at least `count` messages; returns what arrived.
    std::vector<Message> wait_for(std::size_t count, int timeout_ms = 5000) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard lock(mutex_);
                if (messages_.size() >= count) return messages_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<Message> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(messages_, {});
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* receiver = static_cast<MidiReceiver*>(self);
        jack_client_t* client = receiver->client_.load();
        if (!client) return 0;  // closing
        void* buffer = jack_port_get_buffer(receiver->port_, frames);
        const jack_time_t seen = jack_get_time();
        const jack_nframes_t first = jack_last_frame_time(client);
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            Message message{{event.buffer, event.buffer + event.size},
                            jack_frames_to_time(client, first + event.time), seen};
            // A test's receiver: a lock in the process callback costs nothing that matters here.
            std::lock_guard lock(receiver->mutex_);
            receiver->messages_.push_back(std::move(message));
        }
        return 0;
    }

    // Read by JACK's process thread, which libjack wakes by means the race checker cannot see.
    std::atomic<jack_client_t*> client_{nullptr};
    std::atomic<jack_port_t*> port_{nullptr};
    std::mutex mutex_;
    std::vector<Message> messages_;
};

}  // namespace velanto::fixture
