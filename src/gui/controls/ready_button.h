#pragma once
// The ready toggle: a button that draws its own colours (native buttons on macOS ignore a
// background colour): hover and press shading, a focus ring, Space and Return, and the native
// mouse rules (press arms, dragging out disarms, dragging back re-arms, release fires only when
// armed). Being a QAbstractButton, assistive technology sees a button named by its text whose
// press action clicks it. UI thread only.

#include <QAbstractButton>
#include <QFont>
#include <QString>

#include <functional>
#include <optional>

namespace velanto::detail {

inline constexpr int FOCUS_WIDTH = 2;

struct ReadyButtonOptions {
    std::optional<QString> text = {};
    std::optional<QString> background = {};  // the base; every shown colour derives from it
    std::optional<QString> foreground = {};
    std::optional<QFont> font = {};
};

class ReadyButton : public QAbstractButton {
    Q_OBJECT
public:
    ReadyButton(QWidget* parent, std::function<void()> command, const ReadyButtonOptions& options);

    // Runs the command (when there is one).
    void invoke();
    // The only way to change the base colour; without options it only refreshes the look.
    void configure(const ReadyButtonOptions& options = {});

    QString base() const { return base_; }
    // What is drawn now: the look colour, and the ring in the colour of the focus state.
    QString background() const;
    QString ring_colour() const;
    QString foreground() const { return foreground_; }
    bool hovered() const { return hovered_; }
    // The pressed look: the button is down (held by the mouse or Space, or clicked by
    // assistive technology). Hides the signal of the same name, which stays connectable.
    bool pressed() const { return isDown(); }
    // A release of the left button now would fire.
    bool armed() const { return b1_held_ && isDown(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;

private:
    std::function<void()> command_;
    QString base_;
    QString foreground_;
    bool hovered_ = false;
    // Left button went down here and is still held: enter/leave then belong to the drag.
    bool b1_held_ = false;
};

}  // namespace velanto::detail
