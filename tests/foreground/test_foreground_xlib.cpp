// The foreground on a real X server (Xvfb), without a window manager and under openbox: two
// windows of two programs, which is in front, bringing the other forward so that a key reaches
// it, a program that is not running, a sandboxed program told by its window class, a window
// manager that ended, and a server that goes away.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "agent/foreground/foreground_xlib.h"
#include "agent/foreground/target_check.h"
#include "agent/keys/keysender_xtest.h"
#include "support/xvfb.h"

#ifndef VELANTO_X_KEY_RECORDER
#define VELANTO_X_KEY_RECORDER ""
#define VELANTO_X_OTHER_WINDOW ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {

constexpr char TARGET[] = "x_key_recorder";
constexpr char OTHER[] = "x_other_window";

std::shared_ptr<XlibForeground> foreground_on(const std::string& display) {
    return std::make_shared<XlibForeground>([] { return load_xlib_window_api(); }, display, &process_program);
}

// A window manager acts on requests in its own time: asks again until `program` is in front.
bool front_becomes(ForegroundApps& apps, const std::string& program) {
    for (int i = 0; i < 750; ++i) {
        if (apps.front_program() == program) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace

TEST(XlibForeground, TellsTheFrontProgramAndBringsTheTargetForwardWithAndWithoutAWindowManager) {
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers";
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "openbox" : "no window manager");
        Xvfb xvfb;
        if (!xvfb.running()) GTEST_SKIP() << xvfb.error();
        std::optional<WindowManager> manager;
        if (managed) {
            manager.emplace(xvfb.display());
            ASSERT_TRUE(manager->running()) << manager->error();
        }
        KeyRecorder target(VELANTO_X_KEY_RECORDER, xvfb.display());
        ASSERT_TRUE(target.ready());
        KeyRecorder other(VELANTO_X_OTHER_WINDOW, xvfb.display());  // takes the focus from the target
        ASSERT_TRUE(other.ready());

        const auto apps = foreground_on(xvfb.display());
        ASSERT_TRUE(front_becomes(*apps, OTHER));
        EXPECT_EQ(apps->visible_programs(), (std::vector<std::string>{TARGET, OTHER}));
        EXPECT_EQ(check_target(*apps, "X_Key_Recorder.exe").refusal,
                  "前台程序是 x_other_window，不是目标程序 X_Key_Recorder.exe，未按键");

        EXPECT_EQ(bring_target_forward(*apps, "X_Key_Recorder.exe").failure, std::nullopt);
        ASSERT_TRUE(front_becomes(*apps, TARGET));
        EXPECT_EQ(check_target(*apps, TARGET).refusal, std::nullopt);
        // The key goes where the check says: into the target, not into the other program.
        XTestKeyInjector keys([] { return load_xtest_api(); }, xvfb.display());
        keys.send_chord(SPACE_CHORD);
        EXPECT_EQ(target.wait_events(2).size(), 2u);
        EXPECT_TRUE(other.wait_events(1, 300).empty());

        EXPECT_EQ(bring_target_forward(*apps, "player").failure, "目标程序 player 未运行（没有可见窗口），无法切换到前台");
        EXPECT_EQ(check_target(*apps, "player").refusal,
                  "目标程序 player 未运行（没有可见窗口），前台程序是 x_key_recorder，未按键");
    }
}

TEST(XlibForeground, ASandboxedProgramIsToldByItsWindowClassAndADeadWindowManagerIsNone) {
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers";
    // Under openbox, and after openbox ended: its check window is gone, its root properties not.
    for (const bool manager_died : {false, true}) {
        SCOPED_TRACE(manager_died ? "openbox ended" : "openbox");
        Xvfb xvfb;
        if (!xvfb.running()) GTEST_SKIP() << xvfb.error();
        auto manager = std::make_optional<WindowManager>(xvfb.display());
        ASSERT_TRUE(manager->running()) << manager->error();
        if (manager_died) manager.reset();
        // Its window names process 1, as a sandboxed program's names the first of its sandbox.
        KeyRecorder target(VELANTO_X_KEY_RECORDER, xvfb.display(), /*all=*/false, /*sandboxed=*/true);
        ASSERT_TRUE(target.ready());
        KeyRecorder other(VELANTO_X_OTHER_WINDOW, xvfb.display());
        ASSERT_TRUE(other.ready());
        const auto apps = foreground_on(xvfb.display());
        ASSERT_TRUE(front_becomes(*apps, OTHER));

        EXPECT_EQ(bring_target_forward(*apps, TARGET).failure, std::nullopt);
        TargetCheck check;
        for (int i = 0; i < 750; ++i) {
            check = check_target(*apps, TARGET);
            if (!check.refusal) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(check.refusal, std::nullopt);
        ASSERT_TRUE(check.note);
        EXPECT_TRUE(check.note->starts_with("目标程序 x_key_recorder 按窗口类 WM_CLASS「x_key_recorder」确认"))
            << *check.note;
        XTestKeyInjector keys([] { return load_xtest_api(); }, xvfb.display());
        keys.send_chord(SPACE_CHORD);
        EXPECT_EQ(target.wait_events(2).size(), 2u);
    }
}

TEST(XlibForeground, AServerThatWentAwayFailsTheQueryWithoutEndingTheProcess) {
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers";
    auto xvfb = std::make_unique<Xvfb>();
    if (!xvfb->running()) GTEST_SKIP() << xvfb->error();
    const std::string display = xvfb->display();
    const auto apps = foreground_on(display);
    EXPECT_EQ(apps->front_program(), "");  // nobody holds the focus
    xvfb.reset();
    // Xlib's default would have ended this process here.
    try {
        apps->front_program();
        ADD_FAILURE() << "answered";
    } catch (const ForegroundError& e) {
        EXPECT_EQ(e.what(), "与 X 显示「" + display + "」的连接已断开；下次查询时重新连接");
    }
    const auto nowhere = foreground_on(":59000");  // far above any number Xvfb -displayfd picks
    try {
        nowhere->visible_programs();
        ADD_FAILURE() << "answered";
    } catch (const ForegroundError& e) {
        EXPECT_STREQ(e.what(), "无法连接 X 显示「:59000」，无法查询前台程序");
    }
}

// Last: Xlib's header defines macros (None, Bool, Status) that would clash with the code above.
#if __has_include(<X11/Xlib.h>)
#include <X11/Xlib.h>

#include <cstddef>

static_assert(sizeof(XWindowAttributesRecord) == sizeof(XWindowAttributes));
static_assert(offsetof(XWindowAttributesRecord, map_state) == offsetof(XWindowAttributes, map_state));
static_assert(offsetof(XWindowAttributesRecord, override_redirect) == offsetof(XWindowAttributes, override_redirect));
static_assert(X_IS_VIEWABLE == IsViewable);
static_assert(sizeof(XEventRecord) == sizeof(XEvent));
static_assert(offsetof(XClientMessageRecord, window) == offsetof(XClientMessageEvent, window));
static_assert(offsetof(XClientMessageRecord, message_type) == offsetof(XClientMessageEvent, message_type));
static_assert(offsetof(XClientMessageRecord, data) == offsetof(XClientMessageEvent, data));
static_assert(X_CLIENT_MESSAGE == ClientMessage);
#endif
