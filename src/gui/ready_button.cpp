/*
 * Draws a label that works as a push button with its own hover, press and focus look. Mouse and
 * key handlers set flags, refresh_look() turns hovered_ and pressed_ into background_ and asks for
 * a repaint, and paintEvent() draws the result. The command runs through invoke(), on a left
 * release while armed_ is set or on Space or Return. base_ is the resting colour from which both
 * the look and the focus ring are derived.
 */
#include "gui/ready_button.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <utility>

#include "gui/colors.h"

namespace velanto::detail {

namespace {

constexpr int PAD_X = 1;
constexpr int PAD_Y = 8;

}  // namespace

ReadyButton::ReadyButton(QWidget* parent, std::function<void()> command,
                         const ReadyButtonOptions& options)
    : QLabel(parent), command_(std::move(command)) {
    // The palette gives defaults first, so both colours are set even when the options name none.
    base_ = palette().color(QPalette::Window).name();
    foreground_ = palette().color(QPalette::WindowText).name();
    setAlignment(Qt::AlignCenter);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    configure(options);
}

void ReadyButton::invoke() {
    if (command_) command_();
}

// An option that is not set keeps its present value, so a caller can change the text alone. The
// look is worked out again each time, because a new base_ also changes the hover and press shades.
void ReadyButton::configure(const ReadyButtonOptions& options) {
    if (options.background) base_ = *options.background;
    if (options.foreground) foreground_ = *options.foreground;
    if (options.font) setFont(*options.font);
    if (options.text) setText(*options.text);
    refresh_look();
}

QString ReadyButton::ring_colour() const {
    // Without the focus the ring shows base_, not background_, so it stays at the resting colour
    // while the inner part shows hover or press.
    return hasFocus() ? QString::fromStdString(shade(base_.toStdString(), 0.4)) : base_;
}

void ReadyButton::refresh_look() {
    background_ = QString::fromStdString(look_color(base_.toStdString(), hovered_, pressed_));
    update();
}

QSize ReadyButton::sizeHint() const {
    const QFontMetrics fm(font());
    // Empty text is measured as one space, which keeps the height of a line.
    const QSize content = fm.size(0, text().isEmpty() ? QStringLiteral(" ") : text());
    // The ring is always reserved, so gaining the focus never moves the layout.
    return {content.width() + 2 * (PAD_X + FOCUS_WIDTH), content.height() + 2 * (PAD_Y + FOCUS_WIDTH)};
}

QSize ReadyButton::minimumSizeHint() const { return sizeHint(); }

void ReadyButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(ring_colour()));
    const QRect inner = rect().adjusted(FOCUS_WIDTH, FOCUS_WIDTH, -FOCUS_WIDTH, -FOCUS_WIDTH);
    painter.fillRect(inner, QColor(background_));
    painter.setPen(QColor(foreground_));
    painter.setFont(font());
    painter.drawText(inner, Qt::AlignCenter, text());
}

void ReadyButton::enterEvent(QEnterEvent* event) {
    // While the left button is held the hover flag stays frozen; the release sets it from the
    // pointer's position.
    if (!b1_held_) {
        hovered_ = true;
        refresh_look();
    }
    QLabel::enterEvent(event);
}

void ReadyButton::leaveEvent(QEvent* event) {
    if (!b1_held_) {
        hovered_ = false;
        refresh_look();
    }
    QLabel::leaveEvent(event);
}

void ReadyButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QLabel::mousePressEvent(event);
    setFocus(Qt::MouseFocusReason);
    b1_held_ = true;
    b1_inside_ = true;
    pressed_ = true;
    armed_ = true;
    refresh_look();
}

// The toolkit keeps sending moves to the pressed widget wherever the pointer goes; crossing
// the border while held is read from them.
void ReadyButton::mouseMoveEvent(QMouseEvent* event) {
    if (!b1_held_) return QLabel::mouseMoveEvent(event);
    const bool inside = rect().contains(event->position().toPoint());
    // Moves that stay on one side of the border need no repaint. Press, drag out, drag back and
    // release fires the command, since coming back arms it again; press, drag out and release does
    // not.
    if (inside == b1_inside_) return;
    b1_inside_ = inside;
    inside ? on_b1_enter() : on_b1_leave();
}

void ReadyButton::on_b1_enter() {
    armed_ = true;
    pressed_ = true;
    refresh_look();
}

void ReadyButton::on_b1_leave() {
    armed_ = false;
    pressed_ = false;
    refresh_look();
}

void ReadyButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !b1_held_) return QLabel::mouseReleaseEvent(event);
    // Read before the flags are cleared. The command runs last, so it finds the button already
    // released in state and look.
    const bool was_armed = armed_;
    b1_held_ = false;
    armed_ = false;
    pressed_ = false;
    // Hovering resumes from wherever the drag ended.
    hovered_ = rect().contains(event->position().toPoint());
    refresh_look();
    if (was_armed) invoke();
}

void ReadyButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        // Every key-down fires, the keyboard's auto-repeat included.
        pressed_ = true;
        refresh_look();
        invoke();
        return;
    }
    // Return fires without the pressed look. The keypad's Enter has another key code and goes on
    // to QLabel.
    if (event->key() == Qt::Key_Return) {
        invoke();
        return;
    }
    QLabel::keyPressEvent(event);
}

void ReadyButton::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Space) return QLabel::keyReleaseEvent(event);
    // Auto-repeat sends a release before each repeated press; the key is still down.
    if (event->isAutoRepeat()) return;
    pressed_ = false;
    refresh_look();
}

void ReadyButton::focusInEvent(QFocusEvent* event) {
    // ring_colour() asks hasFocus() while painting, so the ring needs only a repaint.
    update();
    QLabel::focusInEvent(event);
}

void ReadyButton::focusOutEvent(QFocusEvent* event) {
    update();
    QLabel::focusOutEvent(event);
}

}  // namespace velanto::detail
