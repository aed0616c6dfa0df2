// The program in front on a real wlroots compositor (Sway, headless), told by its window list:
// the focused window's app_id, every window's program, bringing one forward, and the target
// check refusing a press while another program is in front. A compositor that goes away is an
// error the fire thread turns into a refusal, never a press.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/foreground/foreground_wlroots.h"
#include "agent/foreground/target_check.h"
#include "agent/keys/keysender_wlroots.h"
#include "support/sway.h"

#ifndef VELANTO_WAYLAND_KEY_RECORDER
#define VELANTO_WAYLAND_KEY_RECORDER ""
#define VELANTO_WAYLAND_OTHER_WINDOW ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {

constexpr char RECORDER[] = "wayland_key_recorder";
constexpr char OTHER[] = "wayland_other_window";

std::shared_ptr<WlrootsForeground> foreground_on(const std::string& display) {
    return std::make_shared<WlrootsForeground>([] { return load_wayland_window_api(); }, display);
}

// The compositor's list follows its windows a moment later than they say so themselves.
bool front_becomes(ForegroundApps& apps, const std::string& program) {
    for (int i = 0; i < 500; ++i) {
        if (apps.front_program() == program) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

TEST(WlrootsForeground, NamesTheFocusedWindowAndBringsAnotherForward) {
    START_SWAY(sway);
    const auto keyboard = std::make_shared<WlrootsKeyInjector>([] { return load_wayland_key_api(); }, sway.display());
    keyboard->prepare();
    WaylandRecorder target(VELANTO_WAYLAND_KEY_RECORDER, sway.display(), /*all=*/true);
    ASSERT_TRUE(target.ready()) << sway.log();
    WaylandRecorder other(VELANTO_WAYLAND_OTHER_WINDOW, sway.display(), /*all=*/true);
    ASSERT_TRUE(other.ready()) << sway.log();
    ASSERT_TRUE(target.wait_focus(false));

    const auto apps = foreground_on(sway.display());
    EXPECT_TRUE(front_becomes(*apps, OTHER));
    EXPECT_EQ(apps->visible_programs(), (std::vector<std::string>{RECORDER, OTHER}));

    // Another program in front: the target check refuses and names both.
    const TargetCheck refused = check_target(*apps, RECORDER);
    EXPECT_EQ(refused.front, OTHER);
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(*refused.refusal, std::string("前台程序是 ") + OTHER + "，不是目标程序 " + RECORDER + "，未按键");

    // Brought forward through the compositor: the window gets the keys, the check lets them go.
    EXPECT_FALSE(bring_target_forward(*apps, RECORDER).failure);
    ASSERT_TRUE(target.wait_focus(true));
    EXPECT_TRUE(front_becomes(*apps, RECORDER));
    const TargetCheck allowed = check_target(*apps, "Wayland_Key_Recorder");
    EXPECT_FALSE(allowed.refusal) << *allowed.refusal;
    keyboard->send_chord(SPACE_CHORD);
    EXPECT_EQ(target.wait_events(2).size(), 2u);
    EXPECT_TRUE(other.wait_events(1, 300).empty());

    // A program that shows no window cannot be brought forward.
    EXPECT_FALSE(apps->bring_forward("vlc"));
    const ForwardAttempt missing = bring_target_forward(*apps, "vlc");
    ASSERT_TRUE(missing.failure);
    EXPECT_EQ(*missing.failure, "目标程序 vlc 未运行（没有可见窗口），无法切换到前台");
}

TEST(WlrootsForeground, AClosedWindowLeavesTheList) {
    START_SWAY(sway);
    const auto keyboard = std::make_shared<WlrootsKeyInjector>([] { return load_wayland_key_api(); }, sway.display());
    keyboard->prepare();
    WaylandRecorder target(VELANTO_WAYLAND_KEY_RECORDER, sway.display());
    ASSERT_TRUE(target.ready()) << sway.log();
    const auto apps = foreground_on(sway.display());
    {
        WaylandRecorder other(VELANTO_WAYLAND_OTHER_WINDOW, sway.display());
        ASSERT_TRUE(other.ready());
        EXPECT_TRUE(front_becomes(*apps, OTHER));
    }
    EXPECT_TRUE(front_becomes(*apps, RECORDER)) << "focus returns to the window left";
    EXPECT_EQ(apps->visible_programs(), std::vector<std::string>{RECORDER});
}

TEST(WlrootsForeground, ACompositorThatCannotBeAskedRefusesThePress) {
    START_SWAY(sway);
    const auto apps = foreground_on(sway.display());
    EXPECT_EQ(apps->front_program(), "") << "no window at all";
    // With nothing in front, keys would go nowhere: the fire thread's look refuses them.
    const TargetCheck empty = check_front(*apps, std::string("无前台窗口"));
    ASSERT_TRUE(empty.refusal);
    EXPECT_EQ(*empty.refusal, "无前台窗口");

    // A hung compositor: the look ends in an error within its bound (1 s), never holds the fire
    // thread.
    sway.freeze(true);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_THROW(apps->front_program(), ForegroundError);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
    sway.freeze(false);
    EXPECT_EQ(apps->front_program(), "") << "asked anew once it answers again";

    sway.stop();
    EXPECT_THROW(apps->front_program(), ForegroundError);
    const TargetCheck gone = check_front(*apps, std::string("无前台窗口"));
    ASSERT_TRUE(gone.refusal);
    EXPECT_TRUE(gone.refusal->starts_with("无前台窗口（")) << *gone.refusal;
    const TargetCheck targeted = check_target(*apps, RECORDER);
    ASSERT_TRUE(targeted.refusal);
    EXPECT_NE(targeted.refusal->find("无法确认前台程序"), std::string::npos) << *targeted.refusal;
}
