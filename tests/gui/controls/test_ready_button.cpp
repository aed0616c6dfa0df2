// The ready button: its colours, the native-button mouse rules, Space and Return, the ring.
#include "gui_fixture.h"

#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "gui/controls/colors.h"
#include "gui/controls/ready_button.h"

using namespace velanto;
using namespace velanto::detail;

// Each channel is multiplied by one minus the amount and rounded: 0x1a is 26, 26 * 0.92 = 23.92,
// so 24 or 0x18. Results are in lower case even for amount 0. Texts that are not "#" and six hex
// digits come back unchanged.
TEST(ReadyButtonColours, ShadeDarkensExactlyAndLeavesOtherTextsAlone) {
    const std::pair<std::pair<const char*, double>, const char*> cases[] = {
        {{"#1a9e55", 0.08}, "#18914e"}, {{"#1a9e55", 0.2}, "#157e44"}, {{"#1a9e55", 0.4}, "#105f33"},
        {{"#1a9e55", 0.0}, "#1a9e55"},  {{"#1A9E55", 0.0}, "#1a9e55"}, {{"#8a93a6", 0.08}, "#7f8799"},
        {{"#8a93a6", 0.2}, "#6e7685"},  {{"#8a93a6", 0.4}, "#535864"}, {{"#ffffff", 1.0}, "#000000"},
        // 5 * 0.5 = 2.5 goes to the even 2; 7 * 0.5 = 3.5 to 4.
        {{"#050700", 0.5}, "#020400"},
        {{"white", 0.2}, "white"},      {{"#1a9e5", 0.2}, "#1a9e5"},   {{"#1g9e55", 0.2}, "#1g9e55"},
        {{"1a9e55x", 0.2}, "1a9e55x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shade(in.first, in.second), out) << in.first << " " << in.second;
    // The flags are hovered, then pressed. Hovering darkens by 0.08 and pressing by 0.2, and
    // pressed wins whether or not the pointer is over the button.
    EXPECT_EQ(look_color("#1a9e55", false, false), "#1a9e55");
    EXPECT_EQ(look_color("#1a9e55", true, false), "#18914e");
    EXPECT_EQ(look_color("#1a9e55", true, true), "#157e44");
    EXPECT_EQ(look_color("#1a9e55", false, true), "#157e44");
}

namespace {

// Shows a real button in an active window and sends it hand-made events, so each test decides the
// exact order of mouse and key input and counts the callbacks in fired.
class ReadyButtonTest : public ::testing::Test {
protected:
    void SetUp() override {
        window_.resize(200, 80);
        auto* layout = new QVBoxLayout(&window_);
        // The window is the parent and deletes the button, so the raw pointer kept here must not
        // be deleted.
        button = new ReadyButton(&window_, [this] { ++fired; },
                                 {.text = QStringLiteral("我已就绪"), .background = QStringLiteral("#1a9e55"),
                                  .foreground = QStringLiteral("white")});
        layout->addWidget(button);
        window_.show();
        window_.activateWindow();
        // A widget has the keyboard focus only in the active window, so the focus checks would
        // fail without this wait. If it times out, the test body is skipped.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
    }

    // held is the state after the event, as Qt reports it: the left button is included on a press
    // and already gone on a release. A move names no changed button.
    void mouse(QEvent::Type type, QPoint at, Qt::MouseButtons held) {
        const Qt::MouseButton button_changed = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, QPointF(at), QPointF(button->mapToGlobal(at)), button_changed, held, Qt::NoModifier);
        QApplication::sendEvent(button, &event);
    }
    void press(QPoint at) { mouse(QEvent::MouseButtonPress, at, Qt::LeftButton); }
    void drag(QPoint at) { mouse(QEvent::MouseMove, at, Qt::LeftButton); }
    void release(QPoint at) { mouse(QEvent::MouseButtonRelease, at, Qt::NoButton); }
    void key(QEvent::Type type, int k, bool repeat = false) {
        QKeyEvent event(type, k, Qt::NoModifier, QString(), repeat);
        QApplication::sendEvent(button, &event);
    }
    QPoint inside() const { return button->rect().center(); }
    // Events are sent straight to the button, so it gets this position although it lies 30 pixels
    // past its corner, as it would while holding the mouse after a press.
    QPoint outside() const { return button->rect().bottomRight() + QPoint(30, 30); }

    QWidget window_;
    ReadyButton* button = nullptr;
    int fired = 0;
};

}  // namespace

// pressed() and armed() both follow the pointer while the button is held, and the release fires
// only if they are still set.
TEST_F(ReadyButtonTest, AClickFiresOnReleaseAndDraggingOutCancelsUntilDraggedBack) {
    press(inside());
    EXPECT_TRUE(button->pressed());
    EXPECT_EQ(button->background(), "#157e44");
    EXPECT_EQ(fired, 0);
    release(inside());
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(button->pressed());
    EXPECT_EQ(button->background(), "#18914e") << "back to the hovered look";

    // Press, drag out: the pressed look ends at once; the release outside does nothing.
    press(inside());
    drag(outside());
    EXPECT_FALSE(button->pressed());
    EXPECT_FALSE(button->armed());
    EXPECT_EQ(button->background(), "#18914e") << "hovered is left alone while the button is held";
    release(outside());
    EXPECT_EQ(fired, 1);
    // With the mouse button up again the hover is worked out anew, and the pointer is outside, so
    // the plain base returns.
    EXPECT_EQ(button->background(), "#1a9e55");

    // Press, out, back in, release: fires once.
    press(inside());
    drag(outside());
    drag(inside());
    EXPECT_TRUE(button->pressed());
    EXPECT_TRUE(button->armed());
    release(inside());
    EXPECT_EQ(fired, 2);
}

TEST_F(ReadyButtonTest, HoverFollowsThePointerOnlyWhileNoButtonIsHeld) {
    QEnterEvent enter{QPointF(inside()), QPointF(inside()), QPointF(button->mapToGlobal(inside()))};
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(button->background(), "#18914e");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(button, &leave);
    EXPECT_EQ(button->background(), "#1a9e55");
    EXPECT_EQ(fired, 0);
}

// Unlike the mouse, the keys fire on the way down. Space also holds the pressed look until it is
// really released.
TEST_F(ReadyButtonTest, SpaceFiresOnEveryKeyDownAndReturnWithoutPressedLook) {
    button->setFocus();
    key(QEvent::KeyPress, Qt::Key_Space);
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(button->pressed());
    // Some platforms report a held key as pairs of release and press, both marked as repeats. Such
    // a release must not end the pressed look, while the repeated press fires again.
    key(QEvent::KeyRelease, Qt::Key_Space, /*repeat=*/true);
    key(QEvent::KeyPress, Qt::Key_Space, /*repeat=*/true);
    EXPECT_EQ(fired, 2);
    EXPECT_TRUE(button->pressed()) << "still held through the auto-repeat";
    key(QEvent::KeyRelease, Qt::Key_Space);
    EXPECT_FALSE(button->pressed());

    key(QEvent::KeyPress, Qt::Key_Return);
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(button->pressed());
    EXPECT_EQ(button->background(), "#1a9e55");
    key(QEvent::KeyRelease, Qt::Key_Return);
    // Other keys must not fire: the count stays at the three from Space, its repeat and Return.
    key(QEvent::KeyPress, Qt::Key_A);
    EXPECT_EQ(fired, 3);
}

TEST_F(ReadyButtonTest, AClickTakesTheFocusAndTheRingAndLookFollowTheBase) {
    button->clearFocus();
    EXPECT_EQ(button->ring_colour(), "#1a9e55") << "unfocused ring is invisible on the base";
    // Taken without focus, to compare with the size at the end, when the ring is showing.
    const QSize before = button->sizeHint();
    press(inside());
    EXPECT_TRUE(button->hasFocus());
    // The focused ring is the base darkened by 0.4: 26 * 0.6 = 15.6, so 16 or 0x10.
    EXPECT_EQ(button->ring_colour(), "#105f33");
    // A change of base while the pointer is over the button and it is pressed.
    button->configure({.background = QStringLiteral("#8a93a6")});
    // The new base goes through the current state at once: pressed gives 138 * 0.8 = 110.4, so 110
    // or 0x6e. The ring follows with 0.4, without a new focus event.
    EXPECT_EQ(button->background(), "#6e7685");
    EXPECT_EQ(button->ring_colour(), "#535864");
    release(inside());
    EXPECT_EQ(button->background(), "#7f8799");
    // A call without options keeps the base and the hovered look as they are.
    button->configure();
    EXPECT_EQ(button->background(), "#7f8799");
    EXPECT_EQ(button->base(), "#8a93a6");
    EXPECT_EQ(button->sizeHint(), before) << "the ring's room is always reserved";
    EXPECT_EQ(button->focusPolicy(), Qt::StrongFocus);
}
