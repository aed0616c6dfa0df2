#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "agent/clock/timeutil.h"
#include "agent/engine/engine.h"
#include "agent/json/json.h"
#include "support/engine_harness.h"

namespace velanto::fixture {

// An engine that is never run: the test thread plays the engine thread and hands it texts as a
// joined session would. Sends have no connection and are dropped; fire threads are real.
struct IdleEngine {
    explicit IdleEngine(std::shared_ptr<KeyPresser> key = std::make_shared<RecordingKey>(),
                        AgentEngine::BeepFn beep = {}) {
        AgentEngine::Options o;
        o.server_url = "http://127.0.0.1:9";
        o.room_code = "ROOM1";
        o.nickname = "agent-1";
        o.key_sender = std::move(key);
        o.beep_fn = std::move(beep);
        o.on_event = [this](const EngineEvent& e) { events.put(to_json(e)); };
        engine = AgentEngine::create(std::move(o));
    }
    ~IdleEngine() {
        engine->disconnect();
        for (int i = 0; i < 500 && engine->has_pending_fires(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One clock answer with the server's clock equal to ours.
    void sync_clock() {
        const Json req = engine->clock().make_request();
        ASSERT_EQ(engine->handle_message(
                      Json{{"type", "clock.sync_res"}, {"id", req["id"]}, {"ts", now_ms()}}.dump()),
                  std::nullopt);
    }
    std::optional<std::string> exec(const std::string& id, double lead_ms) {
        return engine->handle_message(
            Json{{"type", "command.exec"}, {"command_id", id}, {"command", "play"}, {"at", now_ms() + lead_ms}}
                .dump());
    }
    std::optional<std::string> cancel(const std::string& id) {
        return engine->handle_message(Json{{"type", "command.cancel"}, {"command_id", id}}.dump());
    }

    EventLog events;
    std::shared_ptr<AgentEngine> engine;
};

}  // namespace velanto::fixture
