/*
 * Stacks three labels in a fixed frameless window and moves that window by hand, as it has no
 * title bar to drag. A left press stores the pointer and window positions, and each later move
 * works out the new place from that pair. A double click goes through close(), so it takes the
 * same path as a close request from outside: closeEvent clears open_, and the deletion follows
 * later.
 */
#include "gui/controls/compact_panel.h"

#include <QCloseEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "gui/style/constants.h"
#include "gui/style/theme.h"

namespace velanto {

namespace {

// Presses, moves and double clicks on a label fall through to the panel.
QLabel* panel_label(const QString& text, const FontSpec& font, const char* colour, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(make_font(font));
    set_background(label, QString::fromUtf8(PANEL_BG));
    set_text_colour(label, QString::fromUtf8(colour));
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    return label;
}

}  // namespace

// A tool window: no task bar entry, like an unmanaged window; kept visible on macOS while
// another application (the player) is active.
CompactPanel::CompactPanel(QWidget* owner)
    : QWidget(owner, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    // An accepted close schedules the deletion of the panel, so a plain pointer kept elsewhere
    // would dangle afterwards.
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_MacAlwaysShowToolWindow);
    setWindowTitle(QStringLiteral("弦汐小面板"));
    setFixedSize(PANEL_WIDTH, PANEL_HEIGHT);
    set_background(this, QString::fromUtf8(PANEL_BG));
    // Measured from the owner's frame, title bar included: a frame at (100, 100) puts the panel at
    // (140, 160).
    move(owner->frameGeometry().topLeft() + PANEL_OFFSET);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 8, 0, 0);
    layout->setSpacing(0);
    status_ = panel_label(QStringLiteral("未连接"), PANEL_STATUS_FONT, PANEL_FG, this);
    layout->addWidget(status_);
    target_ = panel_label(QString(), PANEL_STATUS_FONT, PANEL_FG, this);
    // A long program name is cut, never widens the fixed panel.
    target_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(target_);
    count_ = panel_label(QStringLiteral("—"), PANEL_COUNT_FONT, PANEL_COUNT_FG, this);
    layout->addWidget(count_);
    // Takes up the spare height, so that the labels stay together at the top.
    layout->addStretch(1);
}

void CompactPanel::set_status(const QString& text, const QString& colour) {
    status_->setText(text);
    set_text_colour(status_, colour);
}

void CompactPanel::set_target(const QString& text, const QString& colour) {
    target_->setText(text);
    set_text_colour(target_, colour);
}

void CompactPanel::set_countdown(const QString& text) { count_->setText(text); }

void CompactPanel::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mousePressEvent(event);
    drag_pointer_ = event->globalPosition().toPoint();
    drag_origin_ = pos();
}

void CompactPanel::mouseMoveEvent(QMouseEvent* event) {
    // During a move button() reports no button; only buttons() tells what is held.
    if (!(event->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(event);
    // Counted from the start of the drag, not from the last move, so skipped move events do no
    // harm. With the panel at (140, 160), a pointer going from (200, 200) to (230, 190) moves it
    // to (170, 150).
    move(drag_origin_ + event->globalPosition().toPoint() - drag_pointer_);
}

void CompactPanel::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return QWidget::mouseDoubleClickEvent(event);
    close();
}

void CompactPanel::closeEvent(QCloseEvent* event) {
    open_ = false;
    event->accept();
}

}  // namespace velanto
