#pragma once
// Helpers around a real AgentEngine on its own thread: a thread-safe record of its events and
// a key sender that records presses (or fails them).

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/clock/timeutil.h"
#include "agent/engine/engine.h"
#include "agent/json/json.h"

namespace velanto::fixture {

class EventLog {
public:
    // Notified under the lock: a waiter that sees the record may destroy the log at once.
    void put(const Json& record) {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
        cv_.notify_all();
    }
    std::vector<Json> all() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<Json> of(const std::string& event) const {
        std::vector<Json> out;
        for (auto& r : all())
            if (r.value("event", "") == event) out.push_back(r);
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& r : all()) out.push_back(r.value("event", ""));
        return out;
    }
    bool wait_until(const std::function<bool(const std::vector<Json>&)>& pred,
                    double timeout_s = 5.0) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, std::chrono::duration<double>(timeout_s),
                            [&] { return pred(records_); });
    }
    bool wait_for_count(const std::string& event, std::size_t n, double timeout_s = 5.0) const {
        return wait_until(
            [&](const std::vector<Json>& rs) {
                std::size_t c = 0;
                for (auto& r : rs)
                    if (r.value("event", "") == event) ++c;
                return c >= n;
            },
            timeout_s);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Json> records_;
};

// Records the local time and the chord of every press; throws `failure` after recording when one
// is set.
class RecordingKey : public KeyPresser {
public:
    explicit RecordingKey(std::optional<std::string> failure = std::nullopt)
        : failure_(std::move(failure)) {}
    void press(const KeyChord& chord) override {
        const double t = now_ms();
        {
            std::lock_guard lock(mutex_);
            presses_.push_back(t);
            chords_.push_back(chord);
        }
        if (failure_) throw std::runtime_error(*failure_);
    }
    std::vector<double> presses() const {
        std::lock_guard lock(mutex_);
        return presses_;
    }
    std::vector<KeyChord> chords() const {
        std::lock_guard lock(mutex_);
        return chords_;
    }

private:
    std::optional<std::string> failure_;
    mutable std::mutex mutex_;
    std::vector<double> presses_;
    std::vector<KeyChord> chords_;
};

// Short limits so no test waits for the real 10 s and 30 s.
inline EngineTimings fast_timings() {
    EngineTimings t;
    t.open_timeout_ms = 400;
    t.join_timeout_ms = 400;
    t.ping_interval_ms = 100;
    t.pong_timeout_ms = 300;
    t.heartbeat_interval_ms = 150;
    t.dense_sync_interval_ms = 5;
    t.maintain_sync_interval_ms = 2000;
    t.warmup_sync_interval_ms = 2000;
    t.backoff_unit_ms = 20;
    return t;
}

// An engine running on its own thread; the destructor leaves the room and waits until the
// engine thread and every fire thread have let go of the engine.
class RunningEngine {
public:
    // `prepare` runs on the engine before its thread starts.
    RunningEngine(AgentEngine::Options options, const EngineTimings& timings = fast_timings(),
                  const std::function<void(AgentEngine&)>& prepare = {}) {
        auto user_callback = std::move(options.on_event);
        options.on_event = [this, user_callback](const EngineEvent& e) {
            events.put(to_json(e));
            if (user_callback) user_callback(e);
        };
        engine = AgentEngine::create(std::move(options));
        engine->set_timings_for_test(timings);
        if (prepare) prepare(*engine);
        weak_ = engine;
        thread_ = start_engine_thread(engine);
    }
    ~RunningEngine() {
        engine->disconnect();
        if (thread_.joinable()) thread_.join();
        engine.reset();
        for (int i = 0; i < 500 && !weak_.expired(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Waits for run() to return.
    void join() {
        if (thread_.joinable()) thread_.join();
    }

    EventLog events;
    std::shared_ptr<AgentEngine> engine;

private:
    std::weak_ptr<AgentEngine> weak_;
    std::thread thread_;
};

}  // namespace velanto::fixture
