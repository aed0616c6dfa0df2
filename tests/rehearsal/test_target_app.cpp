// A show with a target program: the headless agent (velanto-probe --press-keys --target-app)
// presses into a window on a private X server while a second program's window holds the focus,
// without a window manager and under openbox. The target is brought forward before the moment
// and gets the key; a target that is not running gets nothing, nor does anybody else, and the
// receipt says what was in front.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "support/show_rig.h"

#ifndef VELANTO_TOOLS_DIR
#define VELANTO_TOOLS_DIR ""
#endif
#ifndef VELANTO_X_KEY_RECORDER
#define VELANTO_X_KEY_RECORDER ""
#define VELANTO_X_OTHER_WINDOW ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {

// Far enough ahead that the other program takes the focus 3 s before the moment.
constexpr double LEAD_MS = 3500;

}  // namespace

TEST(TargetApp, TheKeyReachesTheTargetWhileAnotherProgramWasInFrontOrNobodyWhenItIsNotRunning) {
    if (!*VELANTO_TOOLS_DIR || !*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without the tools or X11 headers";
    struct Case {
        const char* target;
        bool presses;
        const char* detail;
    } cases[] = {
        {"X_KEY_RECORDER", true, nullptr},
        {"absent-player", false, "目标程序 absent-player 未运行（没有可见窗口），前台程序是 x_other_window，未按键"},
    };
    for (const bool managed : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(managed ? "openbox, " : "no window manager, ") + c.target);
            ShowRig rig(QString(VELANTO_TOOLS_DIR) + "/velanto-probe", VELANTO_X_KEY_RECORDER, 2'345'678.5,
                        {{"--target-app", c.target}, VELANTO_X_OTHER_WINDOW, managed});
            if (!rig.running() && rig.error().rfind("Xvfb", 0) == 0) GTEST_SKIP() << rig.error();
            ASSERT_TRUE(rig.running()) << rig.error();

            rig.other_window().take_focus();  // as an operator's click would, well before the cue
            const auto shot = rig.fire(CMD_PLAY, LEAD_MS, c.presses ? 2 : 0);
            ASSERT_TRUE(shot.receipt.is_object()) << "no receipt";
            const Json fired = rig.probe_event("command_fired", shot.sent.id, 5000);
            if (c.presses) {
                EXPECT_EQ(shot.receipt["status"], "ok") << shot.receipt.dump();
                ASSERT_EQ(shot.events.size(), 2u);
                EXPECT_TRUE(shot.events[0].press);
                EXPECT_EQ(fired["foreground"], "x_key_recorder");
                std::printf("%s: Space arrived in the target %+.3f ms after its moment\n",
                            managed ? "openbox" : "no window manager", shot.arrival_minus_at_ms);
                EXPECT_LT(std::abs(shot.arrival_minus_at_ms), 1000.0);  // sanity: the right second
            } else {
                EXPECT_EQ(shot.receipt["status"], "error");
                EXPECT_EQ(shot.receipt["detail"], c.detail);
                EXPECT_TRUE(shot.events.empty());
                EXPECT_EQ(fired["foreground"], "x_other_window");
                EXPECT_EQ(fired["detail"], c.detail);
            }
            EXPECT_TRUE(rig.other_window().wait_events(1, 300).empty()) << "the other program got a key";
        }
    }
}
