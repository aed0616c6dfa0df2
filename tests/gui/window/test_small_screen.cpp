// The window on a small screen: a laptop's available area (1366 x 768 less its task bar), a
// projector-class machine's (1024 x 768 less its task bar) and a netbook's (1024 x 600), one run
// each (tests/gui/CMakeLists.txt). The default size fits the area with the title bar, takes the
// room there is, and never goes below the window's minimum; on a 768 px screen the run log keeps
// four lines in the tallest state.
#include <QScreen>

#include "agent/clock/timeutil.h"
#include "gui_fixture.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

class SmallScreenTest : public WindowTest {};

}  // namespace

TEST_F(SmallScreenTest, TheDefaultSizeFitsTheScreenWithItsTitleBarButNotBelowTheMinimum) {
    start();
    const QRect room = w().screen()->availableGeometry();
    const QSize size = w().default_size();
    SCOPED_TRACE(testing::Message() << "available " << room.width() << " x " << room.height() << ", default "
                                    << size.width() << " x " << size.height() << ", minimum "
                                    << w().minimumWidth() << " x " << w().minimumHeight());
    ASSERT_LT(room.height(), 800) << "run on a small screen";
    EXPECT_EQ(w().size(), size);
    EXPECT_GE(size.height(), w().minimumHeight());
    EXPECT_EQ(size.width(), WINDOW_WIDTH);
    // Taller than the room only where the minimum itself is.
    if (size.height() > w().minimumHeight()) {
        EXPECT_LE(size.height() + WINDOW_FRAME_ALLOWANCE, room.height());
    }
    EXPECT_GE(size.height(), std::min(WINDOW_HEIGHT, room.height() - WINDOW_FRAME_ALLOWANCE));

    w().show();
    QApplication::processEvents();
    EXPECT_EQ(w().size(), size);
    EXPECT_GE(w().txt_log()->visible_lines(), 2);
}

// A 768 px screen less a 40 px task bar leaves 728 px; the window less its title bar gets 688.
TEST_F(SmallScreenTest, OnA768PixelScreenTheRunLogKeepsFourLinesWithEveryRowShown) {
    save_config(Json{{"server_preset", "自定义"}, {"server_custom", "wss://show.example:8443"},
                     {"target_app", "show_player"}});
    start();
    w().show();
    deliver({EngineEvent{Connected{"AB12CD", nullptr}}, ClockSample{-1234.5, 12.3, "excellent", 20},
             CommandScheduled{"c1", "play", nullptr, now_ms() + 60000, 60000.0, 0, 0},
             UpdateEvent{UpdateProgress{"1.2.0", 42}}});
    ASSERT_TRUE(w().row_custom()->isVisible());
    ASSERT_EQ(w().cmb_target()->program(), QStringLiteral("show_player"));
    ASSERT_TRUE(w().update_progress_shown());
    w().resize(w().default_size());
    QApplication::processEvents();
    const int room = w().screen()->availableGeometry().height();
    if (room < 768 - 40) GTEST_SKIP() << "a screen lower than 768 px keeps two lines (the case above)";
    SCOPED_TRACE(testing::Message() << "available height " << room << ", window " << w().height() << ", log "
                                    << w().txt_log()->height() << " px, a line " << w().txt_log()->line_height() << " px");
    EXPECT_LE(w().height() + WINDOW_FRAME_ALLOWANCE, room);
    EXPECT_GE(w().txt_log()->visible_lines(), 4);
}
