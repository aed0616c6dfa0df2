// Start-up: the key self-check before the window is shown, the macOS permission gate (stand-in
// frameworks and tools), the health confirmation, the start switches (the autostart entry, the
// compact panel, the saved room joined), and the self-test mode, in process and as the real
// program.
#include "gui_fixture.h"

#include <QProcess>
#include <QTimer>

#include <functional>
#include <set>

#include "agent/keys/keysender_accessibility.h"
#include "agent/keys/keysender_errors.h"
#include "agent/keys/keysender_wlroots.h"
#include "agent/keys/keysender_xtest.h"
#include "agent/system/platform.h"
#include "agent/updater/state/state.h"
#include "fake_macos_control.h"
#include "gui/startup/selftest.h"
#include "gui/startup/startup_checks.h"
#include "roomserver/roomserver.h"
#include "support/sway.h"
#include "support/xvfb.h"

// The key-recording window of tests/helpers, where the build has X11.
#ifndef VELANTO_X_KEY_RECORDER
#define VELANTO_X_KEY_RECORDER ""
#endif
#ifndef VELANTO_WAYLAND_KEY_RECORDER
// Keeps the file compiling where the build names no recorder; the test that would start it skips
// itself instead.
#define VELANTO_WAYLAND_KEY_RECORDER ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {

// Takes the place of the real key injector and counts chords without pressing anything, so no key
// reaches the machine that runs the tests.
class RecordingInjector : public KeyInjector {
public:
    // The hook runs inside the press, which lets a test look at the state of the window at exactly
    // that moment.
    void send_chord(const KeyChord&) override {
        ++presses;
        if (on_press) on_press();
    }
    int presses = 0;
    std::function<void()> on_press;
};

// A version that was just applied and is being watched.
const Json WATCHED = {{"applied_version", "1.1.1"}, {"previous_version", "1.0.0"}, {"applied_at", "x"},
                      {"confirmed", false},         {"crash_streak", 0},            {"launch_armed", true},
                      {"clean_exit", false}};

// Adds to the window fixture what a whole run() needs: an injector that records, a way to end the
// event loop, and access to the update state on disk.
class StartUpTest : public WindowTest {
protected:
    void TearDown() override {
        // The window controller goes first, while the overridden platform still holds, so its
        // shutdown runs under the same platform as its start.
        WindowTest::TearDown();
        override_platform_id(std::nullopt);
    }
    GuiDeps with_injector() {
        GuiDeps deps;
        // The factory ignores the platform name and hands out the fixture's one injector, so its
        // press count covers the whole run.
        deps.key_injector = [this](const std::string&) { return injector; };
        return deps;
    }
    // Closes the window from inside the event loop that run() enters once `pred` holds (or after
    // 10 s, and the test's checks then fail).
    void close_when(std::function<bool()> pred) {
        // The window owns the timer, so call this after start(), when the window exists, and
        // before run(), which blocks until the window closes.
        auto* timer = new QTimer(app->window());
        QElapsedTimer since;
        since.start();
        // The lambda keeps copies of the predicate and of the running clock, because both locals
        // are gone long before the first tick. The copied clock keeps its starting time, so the 10
        // s count from the call of close_when().
        QObject::connect(timer, &QTimer::timeout, app->window(), [this, timer, since, pred] {
            if (!pred() && since.elapsed() < 10000) return;
            // Stopped before the close, so that no further tick evaluates the predicate or closes
            // a second time.
            timer->stop();
            app->window()->close();
        });
        timer->start(10);
    }
    // Reads the file afresh on each call, so a predicate can poll for a change; a null value
    // stands for a state that could not be loaded.
    Json state() { return load_state_file().value_or(Json()); }

    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
};

int count_of(const std::vector<std::string>& lines, const std::string& prefix) {
    int n = 0;
    // rfind with position 0 can only match at the very start, so this is a prefix test, and each
    // match adds 1.
    for (const auto& line : lines) n += line.rfind(prefix, 0) == 0;
    return n;
}

}  // namespace

// The start switches, off and on: with them on, the autostart entry (the real XDG file in the
// test's home) names the program that runs now, the window starts minimised beside the compact
// panel, and the saved room is joined without a password.
TEST_F(StartUpTest, WithTheStartSwitchesOnTheWindowComesBackJoinedAsThePanel) {
    roomserver::RoomServer server;
    server.add_room("AB12CD", {.name = "舞台", .password = ""});
    // A made-up path that the autostart entry must name, so the expected Exec line does not depend
    // on where the test program lies.
    override_running_executable(std::filesystem::path("/opt/velanto-1.2/velanto_agent"));
    // The override is global. A destructor removes it even when the test leaves early through an
    // exception.
    struct Restore {
        ~Restore() { override_running_executable(std::nullopt); }
    } restore;
    const std::filesystem::path desktop_file = home.path() / ".config" / "autostart" / "velanto-agent.desktop";
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "switches on" : "switches off");
        // Both passes share one home directory, so an entry left by an earlier pass must not count
        // for this one.
        std::filesystem::remove(desktop_file);
        // Written before start(), since the start-up has to find the switches and the room in the
        // saved settings.
        save_config(Json{{"server_preset", "自定义"}, {"server_custom", server.http_url()}, {"room", "AB12CD"},
                         {"nickname", "舞台左"}, {"autostart", on}, {"rejoin_last_room", on}, {"start_in_panel", on}});
        start(with_injector());
        // These outlive the loop because the window's state has to be read while it is open; after
        // run() it is closed and the session may have ended.
        bool minimised = false, panel = false, shown = false, joined = false;
        QStringList lines;
        // Every tick overwrites the samples, so the values of the last tick before the close are
        // the ones checked. With the switches on, the tick must also find the session joined; with
        // them off, the first visible window is enough.
        close_when([&] {
            shown = app->window()->isVisible();
            minimised = app->window()->isMinimized();
            panel = app->panel() != nullptr;
            joined = app->session().connected();
            lines.clear();
            // The time stamp is cut off so that contains() below can compare whole entries.
            for (const QString& line : log_lines()) lines << entry(line);
            return shown && (!on || joined);
        });
        EXPECT_EQ(app->run(), 0);
        EXPECT_TRUE(shown);
        EXPECT_EQ(minimised, on);
        EXPECT_EQ(panel, on);
        EXPECT_EQ(joined, on);
        EXPECT_EQ(lines.contains(QStringLiteral("自动加入上次的房间")), on) << lines.join(u'|').toStdString();
        // Compares "the line was found" with the switch, so one check covers both passes: the
        // entry is required with autostart on and must be absent with it off.
        EXPECT_EQ(AppHome::read_file(desktop_file).find("Exec=\"/opt/velanto-1.2/velanto_agent\"\n") !=
                      std::string::npos,
                  on)
            << AppHome::read_file(desktop_file);
        // The old controller has to be gone before the next pass saves new settings and builds
        // another one in the same home.
        app.reset();
    }
}

// The password is never stored: a room that needs one refuses the join at the start, and the run
// log says why.
TEST_F(StartUpTest, ARoomWithAPasswordRefusesTheJoinAtTheStartAndTheRunLogSaysWhy) {
    roomserver::RoomServer server;
    server.add_room("AB12CD", {.name = "舞台", .password = "secret-pw"});
    // start_in_panel and autostart are left out, so only the rejoin is under test here.
    save_config(Json{{"server_preset", "自定义"}, {"server_custom", server.http_url()}, {"room", "AB12CD"},
                     {"nickname", "舞台左"}, {"rejoin_last_room", true}});
    start(with_injector());
    // Filled from inside the loop, as the log widget belongs to the window. If the refusal never
    // comes, it stays empty and the startsWith check fails after the 10 s limit.
    QString told;
    close_when([&] {
        for (const QString& line : log_lines())
            if (line.contains(QStringLiteral("(bad_password)"))) told = entry(line);
        return !told.isEmpty();
    });
    EXPECT_EQ(app->run(), 0);
    EXPECT_TRUE(told.startsWith(QStringLiteral("错误: 加入房间失败"))) << told.toStdString();
}

TEST_F(StartUpTest, TheKeySelfCheckPressesBeforeTheWindowIsShown) {
    // Only the platform name changes; the press itself goes to the recording injector.
    override_platform_id("win32");
    start(with_injector());
    // Starts as true so that the check below also fails when no press happens at all.
    bool shown_at_press = true;
    injector->on_press = [&] { shown_at_press = app->window()->isVisible(); };
    bool shown_in_loop = false;
    // The assignment is intended: the result is kept for the check after run() and also decides
    // whether to close.
    close_when([&] { return shown_in_loop = app->window()->isVisible(); });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(injector->presses, 1);
    EXPECT_FALSE(shown_at_press) << "the press must reach the application that had the focus";
    EXPECT_TRUE(shown_in_loop);
    EXPECT_TRUE(app->selftest_ok());
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_NE(home.read_log().find("INFO  按键自检: 按键注入自检通过"), std::string::npos);
}

// Linux without an X display: the check fails honestly with what is missing and start-up goes
// on; 60 s later (here shortened) the version still counts as healthy, with a warning.
TEST_F(StartUpTest, AFailedCheckIsShownAndTheHealthConfirmationStillConfirmsTheVersion) {
    // The same text must appear in the message box and in the log, each with its own lead-in.
    const std::string no_display =
        "按键注入自检失败: 未设置 DISPLAY，没有可用的 X 显示，无法注入按键。按键只能送到 X11 会话中的程序，"
        "或 Wayland 会话中经 XWayland 运行的 X 程序；纯 Wayland 程序收不到模拟按键；按键路径：X11（XTest）";
    override_platform_id("linux");
    // The state on disk says unconfirmed, so a true value at the end can only come from this run.
    save_state_file(WATCHED);
    GuiDeps deps;
    deps.health_confirm_ms = 50;
    deps.key_injector = [](const std::string& platform) -> std::shared_ptr<KeyInjector> {
        if (platform != "linux") return nullptr;
        // No display is passed to the injector, so the check fails the same way on a machine that
        // has a screen.
        return std::make_shared<XTestKeyInjector>([] { return load_xtest_api(); }, std::nullopt);
    };
    start(std::move(deps));
    // Waits for the file and not for a fixed time, as the confirmation comes from a timer after
    // the window is up. The default of false covers a state without the key.
    close_when([&] { return state().value("confirmed", false) == true; });
    EXPECT_EQ(app->run(), 0);
    EXPECT_FALSE(app->selftest_ok());
    // The recorded box returns at once, so the start goes on as if the user had dismissed it.
    // Exactly one box also means that the later warning goes to the log alone.
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("开机自检失败：\n") + QString::fromStdString(no_display));
    const std::string log = home.read_log();
    EXPECT_NE(log.find("ERROR 开机自检失败: " + no_display), std::string::npos);
    EXPECT_NE(log.find("WARNING 健康确认窗口内按键自检未通过（按环境因素处理，不影响更新确认）"), std::string::npos);
    EXPECT_EQ(state()["confirmed"], true);
}

// Linux: the check presses Space for real through XTest, into the window that has the focus on
// the display (here a private X server), before the agent's own window shows.
TEST_F(StartUpTest, OnLinuxTheKeySelfCheckPressesSpaceIntoTheFocusedXWindow) {
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers";
    Xvfb xvfb;
    if (!xvfb.running()) GTEST_SKIP() << xvfb.error();
    // Started before the agent, so that its window is there to hold the focus when the self-check
    // presses.
    KeyRecorder player(VELANTO_X_KEY_RECORDER, xvfb.display());
    ASSERT_TRUE(player.ready());
    override_platform_id("linux");
    GuiDeps deps;
    deps.key_injector = [&](const std::string& platform) -> std::shared_ptr<KeyInjector> {
        if (platform != "linux") return nullptr;
        // The private display is passed directly, so the key goes to the Xvfb server and not to a
        // display named in the environment.
        return std::make_shared<XTestKeyInjector>([] { return load_xtest_api(); }, xvfb.display());
    };
    start(std::move(deps));
    // Closing on the first tick is early enough, since the self-check has run before the window's
    // event loop starts.
    close_when([] { return true; });
    EXPECT_EQ(app->run(), 0);
    EXPECT_TRUE(app->selftest_ok());
    EXPECT_TRUE(boxes->shown.empty());
    EXPECT_NE(home.read_log().find("INFO  按键自检: 按键注入自检通过"), std::string::npos);
    // One Space chord gives two events, the press and then the release. The recorder is another
    // process, so its output is waited for.
    const auto events = player.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].press);
    EXPECT_FALSE(events[1].press);
}

// A wlroots compositor: the check presses through the compositor's virtual keyboard into its
// focused window and names that path.
TEST_F(StartUpTest, OnAWlrootsCompositorTheKeySelfCheckNamesTheVirtualKeyboard) {
    if (!*VELANTO_WAYLAND_KEY_RECORDER) GTEST_SKIP() << "built without the Wayland client headers";
    Sway sway;
    if (!sway.running()) GTEST_SKIP() << sway.error();
    const auto keyboard =
        std::make_shared<WlrootsKeyInjector>([] { return load_wayland_key_api(); }, sway.display());
    // This one keyboard is prepared here and later handed out by the factory, so the self-check
    // uses an injector that is already set up.
    keyboard->prepare();
    WaylandRecorder player(VELANTO_WAYLAND_KEY_RECORDER, sway.display());
    ASSERT_TRUE(player.ready());
    // The variable is process-wide, so it is set just for the run. The result is stored first and
    // the variable removed before the checks.
    qputenv("WAYLAND_DISPLAY", QByteArray::fromStdString(sway.display()));
    override_platform_id("linux");
    GuiDeps deps;
    deps.key_injector = [&](const std::string&) -> std::shared_ptr<KeyInjector> { return keyboard; };
    start(std::move(deps));
    close_when([] { return true; });
    const int status = app->run();
    qunsetenv("WAYLAND_DISPLAY");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(app->selftest_ok());
    EXPECT_NE(home.read_log().find("INFO  按键自检: 按键注入自检通过；按键路径：Wayland 合成器的虚拟键盘（wlroots）"),
              std::string::npos)
        << home.read_log();
    EXPECT_EQ(player.wait_events(2).size(), 2u);
}

// Runs the permission gate against a fake framework pair and two fake tools. The real code for
// asking, opening the settings and resetting the entry is used, and only what lies beneath it is
// replaced.
class MacGateTest : public StartUpTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(bin.isValid());
        for (const char* tool : {"open", "tccutil"}) {
            QFile file(bin.filePath(QString::fromLatin1(tool)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // Each start appends one line, the tool's name and its arguments, to a journal beside
            // the script, so "open" and "tccutil" share one list and repeated calls can be
            // counted.
            file.write(QByteArray("#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/journal\"\n"));
            file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The fake directory goes in front of the old PATH and does not replace it, because the
        // scripts need the real basename and dirname.
        qputenv("PATH", bin.path().toUtf8() + ":" + saved_path_);
        override_platform_id("darwin");
        mac.set("trusted", 0);
    }
    void TearDown() override {
        // The controller is destroyed before PATH is restored, so nothing it does on the way out
        // can reach the real tools.
        StartUpTest::TearDown();
        qputenv("PATH", saved_path_);
    }
    GuiDeps gate_deps() {
        GuiDeps deps = with_injector();
        deps.accessibility.trusted = [this] { return frameworks.trusted(); };
        deps.accessibility.request = [this] { return frameworks.request_permission(); };
        deps.accessibility.open_settings = open_accessibility_settings;
        deps.accessibility.reset_entry = [] { return reset_accessibility_entry(); };
        return deps;
    }
    QStringList tools() {
        QFile file(bin.filePath(QStringLiteral("journal")));
        // No journal yet means that no tool has run, which is an empty list and not an error.
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    QTemporaryDir bin;
    // Read when the fixture is built, before SetUp() changes the variable.
    QByteArray saved_path_ = qgetenv("PATH");
    FakeMac mac;
    AccessibilityFrameworks frameworks{FAKE_APPSERVICES, FAKE_COREFOUNDATION};
};

TEST_F(MacGateTest, GuidesUntilTrustedClearingStaleEntriesOnlyOnTheFirstRetry) {
    start(gate_deps());
    int asked = 0;
    // Answers every box with retry. The permission is switched on during the third box, before its
    // answer returns, so the gate meets two retries that do not help and one that does.
    boxes->answer_with = [&](const MessageBox& box) {
        EXPECT_EQ(box.kind, BoxKind::RetryCancel);
        EXPECT_TRUE(box.text.startsWith(QStringLiteral("弦汐需要「辅助功能」权限才能模拟按键。\n\n")));
        EXPECT_TRUE(box.text.endsWith(QStringLiteral("（授权后如仍未通过，请重启本程序）")));
        if (++asked == 3) mac.set("trusted", 1);  // the user turned the switch on
        return true;
    };
    close_when([] { return true; });
    EXPECT_EQ(app->run(), 0);
    EXPECT_EQ(asked, 3);
    const auto journal = mac.journal();
    EXPECT_EQ(count_of(journal, "AXIsProcessTrustedWithOptions("), 4) << "a request at first and on every retry";
    // Three boxes go with five tests, two more than the boxes. The same sum gives one box and
    // three tests in the failing-steps test below.
    EXPECT_EQ(count_of(journal, "AXIsProcessTrusted() = "), 5);
    // The tools run as separate processes, so the last line may reach the journal after run() has
    // returned.
    EXPECT_TRUE(wait_for([&] { return tools().filter(QStringLiteral("open ")).size() == 4; })) << tools().join("; ").toStdString();
    EXPECT_EQ(tools().filter(QStringLiteral("tccutil ")), QStringList{QStringLiteral("tccutil reset Accessibility com.velanto.agent")});
    EXPECT_EQ(injector->presses, 1) << "then the key self-check";
    EXPECT_TRUE(app->selftest_ok());
}

TEST_F(MacGateTest, CancelEndsTheStartWithStatusOneAfterRecordingACleanExit) {
    save_state_file(WATCHED);
    start(gate_deps());
    // answer_with is not set here, so this plain answer counts, and false stands for cancel.
    boxes->answer = false;
    // No close_when() is needed: the cancelled gate makes run() return by itself.
    EXPECT_EQ(app->run(), 1);
    EXPECT_EQ(app->window(), nullptr) << "no window left";
    EXPECT_EQ(boxes->shown.size(), 1u);
    // The saved state had clean_exit false, so this run must have written it.
    EXPECT_EQ(state()["clean_exit"], true);
    EXPECT_EQ(injector->presses, 0);
    EXPECT_TRUE(tools().filter(QStringLiteral("tccutil")).isEmpty());
}

TEST(AccessibilityGate, AFailedStepIsLoggedByNameAndAnUntestablePermissionLetsStartUpGoOn) {
    AppHome home;
    // Called after the temporary home is in place, so the log file read below lies in that home.
    setup_logging();
    RecordingBoxes boxes;

    AccessibilityOps untestable;
    // This exception type means that the permission cannot be tested at all: the gate shows one
    // error box and returns true, without the retry dialogue.
    untestable.trusted = []() -> bool { throw AccessibilityCheckError("框架缺失"); };
    EXPECT_TRUE(accessibility_gate(untestable, boxes, nullptr));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("无法检测辅助功能权限状态：\n框架缺失\n\n程序将继续启动；若之后模拟按键无效，请到\n"
                                                  "系统设置 → 隐私与安全性 → 辅助功能 手动授权后重启本程序。"));
    EXPECT_NE(home.read_log().find("ERROR 辅助功能权限检测不可用: 框架缺失"), std::string::npos);

    // Every guiding step fails once; a failed test counts as not trusted and asks again.
    boxes.shown.clear();
    int tests = 0;
    AccessibilityOps failing;
    // The first test returns false, since 1 > 2 does not hold, the second throws and the third
    // returns true. An ordinary exception must count as a no, so only the third test ends the
    // gate.
    failing.trusted = [&]() -> bool {
        ++tests;
        if (tests == 2) throw std::runtime_error("检测出错");
        return tests > 2;
    };
    failing.request = []() -> bool { throw std::runtime_error("申请出错"); };
    failing.open_settings = [] { throw std::runtime_error("无法启动 open"); };
    failing.reset_entry = []() -> bool { throw std::runtime_error("tccutil 出错"); };
    // All four steps throw at least once, yet the gate returns true: a failed step is logged and
    // the guiding goes on.
    EXPECT_TRUE(accessibility_gate(failing, boxes, nullptr));
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(tests, 3);
    const std::string log = home.read_log();
    for (const char* step : {"发起权限申请", "打开系统设置", "权限状态检测", "清除旧授权记录"})
        EXPECT_NE(log.find(std::string("ERROR 辅助功能引导步骤「") + step + "」执行失败"), std::string::npos) << step;
}

TEST(Selftest, OnAMacTheProbeNeverDecidesAndNoKeyIsPressed) {
    struct Case {
        std::function<bool()> trusted;
        const char* line;
    };
    // Not trusted, trusted and untestable. Only the log line differs; the exit status and the
    // absent key press are the same for all three.
    const Case cases[] = {
        {[] { return false; }, "INFO  selftest: 辅助功能探测通过（trusted=False，不影响结论）"},
        {[] { return true; }, "INFO  selftest: 辅助功能探测通过（trusted=True，不影响结论）"},
        {[]() -> bool { throw AccessibilityCheckError("框架缺失"); }, "WARNING selftest: 辅助功能探测异常（非致命）"},
    };
    override_platform_id("darwin");
    for (const Case& c : cases) {
        // A new home for each case, so a line logged by an earlier case cannot satisfy this one's
        // search.
        AppHome home;
        auto injector = std::make_shared<RecordingInjector>();
        EXPECT_EQ(selftest({c.trusted, [&](const std::string&) { return injector; }}), 0) << c.line;
        const std::string log = home.read_log();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        EXPECT_NE(log.find("INFO  selftest 通过: 演练模式：跳过实际按键注入"), std::string::npos);
        EXPECT_EQ(injector->presses, 0);
    }
    // A plain TEST has no TearDown to undo the global override. The checks above use EXPECT, which
    // does not leave the test, so this line is reached even after a failure.
    override_platform_id(std::nullopt);
}

TEST(Selftest, FailsOnASystemWithoutAKeySender) {
    AppHome home;
    override_platform_id("freebsd");
    EXPECT_EQ(selftest(), 1);
    // Undone before the ASSERT below, which would return from the test and leave the override in
    // place.
    override_platform_id(std::nullopt);
    const std::string log = home.read_log();
    const auto at = log.find("ERROR selftest 异常\n");
    ASSERT_NE(at, std::string::npos) << log;
    // The search starts at the error line, so an earlier mention of the system does not count.
    EXPECT_NE(log.find("不支持的操作系统: freebsd", at), std::string::npos) << "the exception follows";
}

// The real program, started as the updater starts a downloaded version: no display, no window,
// the settings and the update state left as they were (the health gate would have armed it).
// On Linux the dry run passes without any X display.
TEST(Selftest, TheProgramPassesWithoutADisplayAndTouchesNothingButItsLog) {
    // A bare directory is enough, because only the child process gets it as HOME; the test's own
    // environment stays unchanged.
    QTemporaryDir home;
    const std::filesystem::path data = std::filesystem::path(home.path().toStdString()) / ".config" / "Velanto";
    std::filesystem::create_directories(data);
    const std::string settings = "{\n  \"room\": \"AB12CD\"\n}";
    // Kept as text and compared as text at the end, so even rewriting the same values in another
    // layout would show.
    const std::string state = WATCHED.dump(2);
    for (const auto& [name, text] : {std::pair{"agent_config.json", settings}, std::pair{"update-state.json", state}}) {
        QFile f(QString::fromStdString((data / name).string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), qint64(text.size()));
    }

    QProcess agent;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    // QT_QPA_PLATFORM has to go as well: the test's main sets it for headless runs, and the
    // program must pass without that help.
    for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(display));
    agent.setProcessEnvironment(env);
    agent.start(QStringLiteral(VELANTO_AGENT), {QStringLiteral("--lang=zh"), QStringLiteral("--selftest")});
    ASSERT_TRUE(agent.waitForFinished(30000));
    EXPECT_EQ(agent.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(agent.exitCode(), 0);
    // Nothing at all may be printed, which also rules out warnings from Qt.
    EXPECT_EQ(agent.readAllStandardError(), QByteArray());

    const std::string log = AppHome::read_file(data / "logs" / "agent.log");
    EXPECT_NE(log.find("INFO  selftest 通过: 演练模式：跳过实际按键注入"), std::string::npos) << log;
    EXPECT_EQ(AppHome::read_file(data / "agent_config.json"), settings);
    EXPECT_EQ(AppHome::read_file(data / "update-state.json"), state);
    // A set makes the comparison independent of the order in which the directory is read. Equality
    // catches an extra file as well as a missing one.
    std::set<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(data)) entries.insert(entry.path().filename().string());
    EXPECT_EQ(entries, (std::set<std::string>{"agent_config.json", "logs", "update-state.json"}));
}
