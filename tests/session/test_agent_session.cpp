// The session: a join against a real room server, the one list of waiting commands that follows
// the current join only, a pushed manifest that reaches the updater while nobody takes the events,
// the settings it writes, the autostart entry (a real XDG entry in the test's home) and the join
// of the saved room at the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "agent/desktop/desktop_session.h"
#include "agent/keys/keysender_wlroots.h"
#include "agent/session/agent_session.h"
#include "agent/session/settings.h"
#include "agent/session/settings_file.h"
#include "agent/system/platform.h"
#include "roomserver/roomserver.h"
#include "support/app_home.h"
#include "support/engine_harness.h"
#include "support/files.h"
#include "support/sway.h"

#ifndef VELANTO_WAYLAND_KEY_RECORDER
#define VELANTO_WAYLAND_KEY_RECORDER ""
#endif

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
    // A command that arrives before the first clock answer is skipped: wait for one.
    ASSERT_TRUE(wait_until([&] {
        while (auto event = session.events().try_take())
            if (const auto* e = std::get_if<EngineEvent>(&*event); e && std::holds_alternative<ClockSample>(*e))
                return true;
        return false;
    }));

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

TEST(AgentSession, OnAWlrootsCompositorKeysGoOnlyWhileAWindowIsInFront) {
    if (!*VELANTO_WAYLAND_KEY_RECORDER) GTEST_SKIP() << "built without the Wayland client headers";
    Sway sway;
    if (!sway.running()) GTEST_SKIP() << sway.error();
    AppHome home;
    // Restored however the test ends: the session's later tests must not see this compositor.
    struct Environment {
        QByteArray display = qgetenv("DISPLAY");
        ~Environment() {
            qunsetenv("WAYLAND_DISPLAY");
            if (!display.isEmpty()) qputenv("DISPLAY", display);
        }
    } environment;
    qputenv("WAYLAND_DISPLAY", QByteArray::fromStdString(sway.display()));
    qunsetenv("DISPLAY");
    RoomServer server;
    server.add_room("AB12CD", {});
    const auto keys = std::make_shared<RecordingKey>();
    AgentSession session(test_deps(keys), SettingsStore::load());
    const JoinOutcome outcome = session.join(form_for(server));
    EXPECT_NE(std::find(outcome.lines.begin(), outcome.lines.end(), key_path_text(DesktopBinding::wlroots)),
              outcome.lines.end());
    EXPECT_EQ(std::find(outcome.lines.begin(), outcome.lines.end(), WAYLAND_KEYS_TEXT), outcome.lines.end());
    ASSERT_TRUE(wait_until([&] { return session.connected(); }));
    ASSERT_TRUE(server.wait_for_count(CLOCK_SYNC_REQ, 3));

    // No window in front: a press would go nowhere, so none is made and the receipt says why.
    server.exec_command("c0ffee-1", "play", 500);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const auto refused = server.received_of(CMD_RECEIPT)[0].msg;
    EXPECT_EQ(refused["status"], "error");
    EXPECT_TRUE(refused["detail"].get<std::string>().starts_with(WLROOTS_REFUSAL_TEXT)) << refused["detail"];
    EXPECT_TRUE(keys->presses().empty());

    // A window in front takes the press.
    WlrootsKeyInjector keyboard([] { return load_wayland_key_api(); }, sway.display());
    keyboard.prepare();
    WaylandRecorder window(VELANTO_WAYLAND_KEY_RECORDER, sway.display());
    ASSERT_TRUE(window.ready());
    server.exec_command("c0ffee-2", "play", 500);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 2));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[1].msg["status"], "ok") << server.received_of(CMD_RECEIPT)[1].msg;
    EXPECT_EQ(keys->presses().size(), 1u);
    session.leave();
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
    probe.save_autostart(true);
    EXPECT_TRUE(probe.values().autostart);
    probe.save_form({"自定义", "http://x", "AB12CD", "N", "vlc"});
    probe.save_compensation(3);
    EXPECT_EQ(probe.values().target_app, "vlc");
    EXPECT_FALSE(std::filesystem::exists(config_path()));
}

}  // namespace

namespace {

// The program the XDG entry in the test's home starts; empty without an entry.
std::string autostart_program() {
    const std::string entry =
        AppHome::read_file(std::filesystem::path(qgetenv("XDG_CONFIG_HOME").toStdString()) / "autostart" /
                           "velanto-agent.desktop");
    const std::size_t at = entry.find("\nExec=\"");
    return at == std::string::npos ? std::string() : entry.substr(at + 7, entry.find("\"\n", at) - at - 7);
}

struct RunningProgram {
    explicit RunningProgram(const char* path) { override_running_executable(std::filesystem::path(path)); }
    ~RunningProgram() { override_running_executable(std::nullopt); }
};

}  // namespace

// The entry follows the switch and, at each start while on, the program that runs now; a switch
// whose entry cannot be written is not stored.
TEST(AgentSession, TheAutostartEntryFollowsTheSwitchAndTheProgramThatRunsNow) {
    AppHome home;
    setup_logging();
    {
        RunningProgram program("/opt/velanto-1.1/velanto_agent");
        AgentSession session(test_deps(std::make_shared<RecordingKey>()), SettingsStore::load());
        EXPECT_EQ(session.renew_autostart(), "") << "off: nothing to renew";
        EXPECT_EQ(autostart_program(), "");
        ASSERT_EQ(session.set_autostart(true), "");
        EXPECT_EQ(autostart_program(), "/opt/velanto-1.1/velanto_agent");
        EXPECT_TRUE(Json::parse(home.read_config())["autostart"].get<bool>());
    }
    {
        // An update moved the program.
        RunningProgram program("/opt/velanto-1.2/velanto_agent");
        AgentSession session(test_deps(std::make_shared<RecordingKey>()), SettingsStore::load());
        ASSERT_EQ(session.renew_autostart(), "");
        EXPECT_EQ(autostart_program(), "/opt/velanto-1.2/velanto_agent");
        ASSERT_EQ(session.set_autostart(false), "");
        EXPECT_EQ(autostart_program(), "");
        EXPECT_FALSE(Json::parse(home.read_config())["autostart"].get<bool>());
        EXPECT_EQ(session.renew_autostart(), "");
        EXPECT_EQ(autostart_program(), "") << "off: no entry comes back";

        // A folder that cannot be made: told, and the switch stays off.
        write_file(home.path() / "blocked", "a file");
        qputenv("XDG_CONFIG_HOME", (home.path() / "blocked").string().c_str());
        const std::string warning = session.set_autostart(true);
        EXPECT_TRUE(warning.starts_with("无法设置开机自动启动：\n")) << warning;
        EXPECT_FALSE(session.settings().autostart);
        EXPECT_FALSE(Json::parse(home.read_config())["autostart"].get<bool>());
    }
    const std::string log = home.read_log();
    EXPECT_NE(log.find("已写入开机自动启动项: " + (home.path() / ".config/autostart/velanto-agent.desktop").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WARNING 无法写入开机自动启动项: "), std::string::npos) << log;
}

// The saved room is joined with the password given now; neither the password nor the room's
// resume token ever reaches the settings file.
TEST(AgentSession, TheSavedRoomIsJoinedWithThePasswordGivenNowAndNothingSecretIsStored) {
    AppHome home;
    RoomServer server;
    server.add_room("AB12CD", {.name = "舞台", .password = "secret-pw"});
    {
        AgentSession session(test_deps(std::make_shared<RecordingKey>()), SettingsStore::load());
        JoinForm form = form_for(server);
        form.password = "secret-pw";
        form.target_app = "show_player";
        ASSERT_EQ(session.join(form).refusal, "");
        ASSERT_TRUE(wait_until([&] { return session.connected(); }));
        session.set_rejoin_last_room(true);
    }
    AgentSession session(test_deps(std::make_shared<RecordingKey>()), SettingsStore::load());
    EXPECT_TRUE(session.settings().rejoin_last_room);
    const JoinOutcome outcome = session.join_saved("secret-pw");
    ASSERT_EQ(outcome.refusal, "");
    ASSERT_TRUE(wait_until([&] { return session.connected(); }));
    EXPECT_EQ(session.joined_target(), "show_player");
    EXPECT_EQ(outcome.lines.front(), "正在通过「" + server.http_url() + "」加入房间 AB12CD ...");
    const std::string file = home.read_config();
    EXPECT_EQ(file.find("secret-pw"), std::string::npos) << file;
    EXPECT_EQ(file.find("token"), std::string::npos) << file;
    session.leave();

    // At the start the switch decides; an empty saved form is refused as the form would be.
    std::filesystem::remove(config_path());
    AgentSession fresh(test_deps(std::make_shared<RecordingKey>()), SettingsStore::load());
    EXPECT_FALSE(fresh.rejoin_at_start().has_value());
    fresh.set_rejoin_last_room(true);
    const auto refused = fresh.rejoin_at_start();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->refusal, "请填写房间码和昵称");
    EXPECT_EQ(fresh.engine(), nullptr);
}

// The start switches: off when absent or of the wrong type; a stored one keeps its place, a new
// one comes last, and the keys the store does not own stay as written.
TEST(SettingsStore, TheStartSwitchesKeepTheirPlaceOrComeLast) {
    AppHome home;
    home.write_config(R"({"rejoin_last_room": "yes", "zeta": 1, "start_in_panel": true})");
    SettingsStore store = SettingsStore::load();
    EXPECT_FALSE(store.values().autostart);
    EXPECT_FALSE(store.values().rejoin_last_room) << "a text is no switch";
    EXPECT_TRUE(store.values().start_in_panel);
    store.save_rejoin_last_room(true);
    store.save_autostart(true);
    store.save_start_in_panel(false);
    EXPECT_EQ(home.read_config(),
              "{\n  \"rejoin_last_room\": true,\n  \"zeta\": 1,\n  \"start_in_panel\": false,\n  \"autostart\": true\n}");
    const AgentSettings read = SettingsStore::load().values();
    EXPECT_TRUE(read.autostart);
    EXPECT_TRUE(read.rejoin_last_room);
    EXPECT_FALSE(read.start_in_panel);
}
