// A show rehearsed on one machine: the room server (its clock shifted) fires commands at a
// headless agent (velanto-probe --press-keys, a real child process), which presses Space through
// XTest into a focused window on a private X server. Each command must give exactly one press and
// one release there, in order, and an "ok" receipt. Prints when each press arrived against the
// command's moment; how early or late is the bench's business (bench_key_arrival).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "support/show_rig.h"

#ifndef VELANTO_TOOLS_DIR
#define VELANTO_TOOLS_DIR ""
#endif
#ifndef VELANTO_X_KEY_RECORDER
#define VELANTO_X_KEY_RECORDER ""
#endif

using namespace velanto;
using namespace velanto::fixture;

TEST(ShowRehearsal, EachCommandPressesSpaceOnceInTheFocusedWindowWithAnOkReceipt) {
    if (!*VELANTO_TOOLS_DIR || !*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without the tools or X11 headers";
    ShowRig rig(QString(VELANTO_TOOLS_DIR) + "/velanto-probe", VELANTO_X_KEY_RECORDER, 7'654'321.5);
    if (!rig.running() && rig.error().rfind("Xvfb", 0) == 0) GTEST_SKIP() << rig.error();
    ASSERT_TRUE(rig.running()) << rig.error();

    const char* commands[] = {CMD_PLAY, CMD_PAUSE, CMD_TEST, CMD_PLAY, CMD_PAUSE};
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        const auto shot = rig.fire(command, 400);
        ASSERT_TRUE(shot.receipt.is_object()) << "no receipt";
        EXPECT_EQ(shot.receipt["command_id"], shot.sent.id);
        EXPECT_EQ(shot.receipt["status"], "ok") << shot.receipt.dump();
        ASSERT_EQ(shot.events.size(), 2u);
        EXPECT_TRUE(shot.events[0].press);
        EXPECT_FALSE(shot.events[1].press);
        std::printf("%-6s %s: Space arrived %+.3f ms after its moment\n", command, shot.sent.id.c_str(),
                    shot.arrival_minus_at_ms);
        // Sanity only: a press at the wrong second would mean a wrong clock conversion.
        EXPECT_LT(std::abs(shot.arrival_minus_at_ms), 1000.0);
    }
    EXPECT_EQ(rig.all_events(300).size(), 2 * std::size(commands)) << "one press and one release per command";
}
