// The window on a small screen: a laptop's available area (1366 x 768 less its task bar) and a
// netbook's (1024 x 600), one run each (tests/gui/CMakeLists.txt). The default size fits the
// area with the title bar, takes the room there is, and never goes below the window's minimum.
#include <QScreen>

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
