// The safety rule: when an installation or a rollback may start, judged from the
// engine (connected, ready, commands waiting) and the session's list of waiting commands.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent/engine/engine.h"
#include "agent/session/safety_window.h"
#include "roomserver/roomserver.h"
#include "support/engine_harness.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

TEST(SafetyWindow, OnlyAJoinedReadyOrCommandedAgentIsUnsafe) {
    EXPECT_TRUE(safety_window(nullptr, 3));

    RoomServer server;
    server.add_room("ROOM1", {});
    AgentEngine::Options o;
    o.server_url = server.http_url();
    o.room_code = "ROOM1";
    o.nickname = "agent-1";
    o.key_sender = std::make_shared<RecordingKey>();
    auto idle = AgentEngine::create(o);
    EXPECT_TRUE(safety_window(idle.get(), 1));  // not connected: safe even with a countdown

    RunningEngine running(o);
    ASSERT_TRUE(running.events.wait_for_count("connected", 1));
    ASSERT_TRUE(running.events.wait_for_count("clock_sample", 1));
    AgentEngine* engine = running.engine.get();
    EXPECT_TRUE(safety_window(engine, 0));
    EXPECT_FALSE(safety_window(engine, 1));

    engine->set_ready(true);
    EXPECT_FALSE(safety_window(engine, 0));
    engine->set_ready(false);

    server.exec_command("c0ffee-1", "test", 60000);
    ASSERT_TRUE(running.events.wait_for_count("command_scheduled", 1));
    EXPECT_FALSE(safety_window(engine, 0));
    server.cancel_command("c0ffee-1");
    ASSERT_TRUE(running.events.wait_for_count("command_cancelled", 1));
    for (int i = 0; i < 250 && engine->has_pending_fires(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(safety_window(engine, 0));
}

}  // namespace
