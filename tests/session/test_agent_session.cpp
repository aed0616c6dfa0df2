// The session: a join against a real room server, the one list of waiting commands that follows
// the current join only, a pushed manifest that reaches the updater while nobody takes the events,
// and the settings it writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "agent/desktop/desktop_session.h"
#include "agent/session/agent_session.h"
#include "agent/session/settings.h"
#include "roomserver/roomserver.h"
#include "support/app_home.h"
#include "support/engine_harness.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

bool wait_until(const std::function<bool()>& done, double timeout_s = 10.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

SessionDeps test_deps(std::shared_ptr<RecordingKey> keys) {
    SessionDeps deps;
    deps.make_key_sender = [keys] { return keys; };
    deps.make_beep = [] { return BeepFn(); };
    deps.prepare_engine = [](AgentEngine& engine) { engine.set_timings_for_test(fast_timings()); };
    return deps;
}

JoinForm form_for(const RoomServer& server) {
    JoinForm form;
    form.server_choice = "自定义";
    form.server_custom = " " + server.http_url() + " ";
    form.room = "ab12cd";
    form.nickname = "舞台左";
    form.compensation_ms = 0;
    return form;
}

TEST(AgentSession, TheWaitingCommandsFollowTheCurrentJoinOnly) {
    AppHome home;
    RoomServer server;
    server.add_room("AB12CD", {});
    const auto keys = std::make_shared<RecordingKey>();
    AgentSession session(test_deps(keys), SettingsStore::load());

    const JoinOutcome outcome = session.join(form_for(server));
    ASSERT_EQ(outcome.refusal, "");
    ASSERT_EQ(outcome.lines.size(), 1u);
    EXPECT_EQ(outcome.lines[0], "正在通过「" + server.http_url() + "」加入房间 AB12CD ...");
    ASSERT_TRUE(wait_until([&] { return session.connected(); }));
    // The puts the engine of this join holds.
    const auto joined_emit = session.engine_emit_fn();

    server.exec_command("c0ffee-1", "test", 60000);
    ASSERT_TRUE(wait_until([&] { return session.pending().size() == 1; }));
    // A busy machine may fire this one before a look finds it waiting.
    server.exec_command("c0ffee-2", "play", 300);
    ASSERT_TRUE(wait_until([&] { return session.pending().size() == 1 && keys->presses().size() == 1; }))
        << "the fired command left the list";
    EXPECT_EQ(session.pending().snapshot()[0].first, "c0ffee-1");
    EXPECT_FALSE(session.safety_ok()) << "a command yet to fire";

    session.leave();
    EXPECT_TRUE(session.pending().empty());
    EXPECT_TRUE(session.safety_ok());
    // A late event of the engine that was left reaches the view but not the list.
    joined_emit(CommandScheduled{"late-1", std::string("play"), 1, 2, 3, 4, 5});
    EXPECT_TRUE(session.pending().empty());
    bool seen = false;
    while (auto event = session.events().try_take())
        if (const auto* e = std::get_if<EngineEvent>(&*event))
            if (const auto* s = std::get_if<CommandScheduled>(e)) seen = seen || s->command_id == "late-1";
    EXPECT_TRUE(seen);
}

TEST(AgentSession, OnAWaylandSessionTheJoinSaysWhereKeysGoAndNothingIsPressedUnchecked) {
    AppHome home;
    const QByteArray display = qgetenv("DISPLAY");
    qputenv("WAYLAND_DISPLAY", "wayland-0");
    qunsetenv("DISPLAY");  // no X11 program can be seen in front
    RoomServer server;
    server.add_room("AB12CD", {});
    const auto keys = std::make_shared<RecordingKey>();
    AgentSession session(test_deps(keys), SettingsStore::load());
    const JoinOutcome outcome = session.join(form_for(server));
    qunsetenv("WAYLAND_DISPLAY");
    if (!display.isEmpty()) qputenv("DISPLAY", display);
    EXPECT_NE(std::find(outcome.lines.begin(), outcome.lines.end(), WAYLAND_KEYS_TEXT), outcome.lines.end());
    ASSERT_TRUE(wait_until([&] { return session.connected(); }));
    ASSERT_TRUE(server.wait_for_count(CLOCK_SYNC_REQ, 3));  // the first answer is in by now
    server.exec_command("c0ffee-1", "play", 500);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
    EXPECT_EQ(receipt["status"], "error");
    EXPECT_TRUE(receipt["detail"].get<std::string>().starts_with(WAYLAND_REFUSAL_TEXT)) << receipt["detail"];
    EXPECT_TRUE(keys->presses().empty());
}

TEST(AgentSession, ARefusedJoinSavesNothingAndStartsNothing) {
    AppHome home;
    AgentSession session(test_deps(std::make_shared<RecordingKey>()), SettingsStore::load());
    JoinForm form;
    form.server_choice = "自定义";
    form.room = "AB12CD";
    form.nickname = "N";
    EXPECT_EQ(session.join(form).refusal, "请输入自定义服务器地址");
    form.server_custom = "http://127.0.0.1:9";
    form.compensation_ms.reset();
    EXPECT_EQ(session.join(form).refusal, "补偿值必须是整数毫秒");
    EXPECT_EQ(session.engine(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_FALSE(session.set_ready(true)) << "nothing to be ready in";
}

TEST(AgentSession, APushedManifestReachesTheUpdaterWhileNobodyTakesTheEvents) {
    AppHome home;
    setup_logging();
    AgentSession session(test_deps(std::make_shared<RecordingKey>()), SettingsStore::load());
    Json older = {{"schema", 1}, {"version", "1.0.0"}};
    older["assets"]["windows-x64"] = {{"asset", "a.bin"}, {"sha256", std::string(64, 'a')}, {"size", 1}};
    // As the engine's thread puts it.
    std::thread([put = session.engine_emit_fn(), older] { put(UpdatePushed{older}); }).join();
    EXPECT_TRUE(wait_until([&] { return home.read_log().find("（清单 v1.0.0）") != std::string::npos; }))
        << home.read_log();
}

TEST(SettingsStore, WritesOnlyTheMembersItOwnsAndTheProbesNothing) {
    AppHome home;
    home.write_config(R"({"zeta": [1], "server": "http://legacy:9", "compensation": 5,
                          "actions": {"play": ["key:right"], "x": 1}, "target_app": "vlc"})");
    SettingsStore store = SettingsStore::load();
    const AgentSettings& s = store.values();
    EXPECT_EQ(s.server_preset, "自定义") << "the legacy address is a custom one";
    EXPECT_EQ(s.server_custom, "http://legacy:9");
    EXPECT_EQ(s.compensation_ms, 5);
    EXPECT_EQ(s.target_app, "vlc");
    EXPECT_EQ(s.actions.lists[0].size(), 1u);

    store.save_form({"线路1（默认）", "http://legacy:9", "AB12CD", "舞台左", ""});
    store.save_compensation(-12);
    store.save_topmost(true);
    store.save_actions(1, {read_action("key:left").action()});
    EXPECT_EQ(home.read_config(),
              "{\n  \"zeta\": [\n    1\n  ],\n  \"compensation\": -12,\n  \"actions\": {\n"
              "    \"play\": [\n      \"key:right\"\n    ],\n    \"x\": 1,\n    \"pause\": [\n      \"key:left\"\n"
              "    ]\n  },\n  \"server_preset\": \"线路1（默认）\",\n  \"server_custom\": \"http://legacy:9\",\n"
              "  \"room\": \"AB12CD\",\n  \"nickname\": \"舞台左\",\n  \"topmost\": true\n}");
    EXPECT_EQ(SettingsStore::load().values().room, "AB12CD");

    std::filesystem::remove(config_path());
    SettingsStore probe = SettingsStore::in_memory();
    probe.save_form({"自定义", "http://x", "AB12CD", "N", "vlc"});
    probe.save_compensation(3);
    EXPECT_EQ(probe.values().target_app, "vlc");
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

}  // namespace
