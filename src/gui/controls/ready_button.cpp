#include "gui/controls/ready_button.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <utility>

#include "gui/controls/colors.h"

namespace velanto::detail {

namespace {

constexpr int PAD_X = 1;
constexpr int PAD_Y = 8;

}  // namespace

ReadyButton::ReadyButton(QWidget* parent, std::function<void()> command,
                         const ReadyButtonOptions& options)
    : QAbstractButton(parent), command_(std::move(command)) {
    base_ = palette().color(QPalette::Window).name();
    foreground_ = palette().color(QPalette::WindowText).name();
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    // The button's own mouse rules and the press action of assistive technology end in a click;
    // a change of the down state changes the look.
    connect(this, &QAbstractButton::clicked, this, &ReadyButton::invoke);
    connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
    configure(options);
}

void ReadyButton::invoke() {
    if (command_) command_();
}

void ReadyButton::configure(const ReadyButtonOptions& options) {
    if (options.background) base_ = *options.background;
    if (options.foreground) foreground_ = *options.foreground;
    if (options.font) setFont(*options.font);
    if (options.text) setText(*options.text);
    update();
}

QString ReadyButton::background() const {
    return QString::fromStdString(look_color(base_.toStdString(), hovered_, isDown()));
}

QString ReadyButton::ring_colour() const {
    return hasFocus() ? QString::fromStdString(shade(base_.toStdString(), 0.4)) : base_;
}

QSize ReadyButton::sizeHint() const {
    const QFontMetrics fm(font());
    const QSize content = fm.size(0, text().isEmpty() ? QStringLiteral(" ") : text());
    // The ring is always reserved, so gaining the focus never moves the layout.
    return {content.width() + 2 * (PAD_X + FOCUS_WIDTH), content.height() + 2 * (PAD_Y + FOCUS_WIDTH)};
}

QSize ReadyButton::minimumSizeHint() const { return sizeHint(); }

void ReadyButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(ring_colour()));
    const QRect inner = rect().adjusted(FOCUS_WIDTH, FOCUS_WIDTH, -FOCUS_WIDTH, -FOCUS_WIDTH);
    painter.fillRect(inner, QColor(background()));
    painter.setPen(QColor(foreground_));
    painter.setFont(font());
    painter.drawText(inner, Qt::AlignCenter, text());
}

void ReadyButton::enterEvent(QEnterEvent* event) {
    if (!b1_held_) {
        hovered_ = true;
        update();
    }
    QAbstractButton::enterEvent(event);
}

void ReadyButton::leaveEvent(QEvent* event) {
    if (!b1_held_) {
        hovered_ = false;
        update();
    }
    QAbstractButton::leaveEvent(event);
}

// The base class arms (down) on the press, disarms and re-arms as the held pointer crosses the
// border, and clicks on a release while armed; here only the focus and the hover are added.
void ReadyButton::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        setFocus(Qt::MouseFocusReason);
        b1_held_ = true;
    }
    QAbstractButton::mousePressEvent(event);
}

void ReadyButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && b1_held_) {
        b1_held_ = false;
        // Hovering resumes from wherever the drag ended.
        hovered_ = rect().contains(event->position().toPoint());
    }
    QAbstractButton::mouseReleaseEvent(event);
    update();
}

// Unlike the base class, Space fires on the key going down (every key-down, the keyboard's
// auto-repeat included) and shows the pressed look until it comes up; Return fires too.
void ReadyButton::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Space) {
        setDown(true);
        invoke();
        return;
    }
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        invoke();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void ReadyButton::keyReleaseEvent(QKeyEvent* event) {
    if (event->key() != Qt::Key_Space) return QAbstractButton::keyReleaseEvent(event);
    // Auto-repeat sends a release before each repeated press; the key is still down.
    if (event->isAutoRepeat()) return;
    setDown(false);
}

}  // namespace velanto::detail
