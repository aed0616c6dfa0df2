#pragma once
// What the engine's fuzz targets share: an engine that is never run and a key sender that counts.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "agent/engine/engine.h"
#include "fuzz_support.h"

namespace velanto::fuzz {

// The engine's key sender: counts presses instead of sending keys.
class CountingKey : public KeyPresser {
public:
    void press(const KeyChord&) override { ++presses; }
    std::atomic<int> presses{0};
};

// An engine that is never run, so it opens no connection: the target plays its thread and
// hands it texts. `on_event` sees every event.
inline std::shared_ptr<AgentEngine> idle_engine(std::shared_ptr<KeyPresser> key,
                                                AgentEngine::EventCallback on_event) {
    AgentEngine::Options o;
    o.server_url = "http://127.0.0.1:9";
    o.room_code = "FUZZ01";
    o.nickname = "fuzz";
    o.key_sender = std::move(key);
    o.on_event = std::move(on_event);
    return AgentEngine::create(std::move(o));
}

// Leaves the room and waits until every fire thread has ended (each holds the engine), so no
// thread outlives its input: a crash replays alone, and a firing that ignores the leave is a
// failure here instead of a thread that lingers.
inline void leave_and_wait(std::shared_ptr<AgentEngine>& engine) {
    engine->disconnect();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine.use_count() > 1) {
        require(std::chrono::steady_clock::now() < give_up, "fire threads end after a leave");
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    engine.reset();
}

}  // namespace velanto::fuzz
