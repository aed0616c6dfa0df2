#pragma once
// The compact panel: a small undecorated window above all others that shows the connection
// state, the program in front when a target is set, and the countdown, for a user whose main window is hidden behind the player. Dragged
// with the left button, closed by a double click. UI thread only.

#include <QPoint>
#include <QWidget>

class QLabel;

namespace velanto {

inline constexpr int PANEL_WIDTH = 180;
inline constexpr int PANEL_HEIGHT = 104;
inline constexpr QPoint PANEL_OFFSET{40, 60};

class CompactPanel : public QWidget {
    Q_OBJECT
public:
    // Owned by `owner`; destroyed with it, on a double click and on a close request.
    explicit CompactPanel(QWidget* owner);

    void set_status(const QString& text, const QString& colour);
    void set_countdown(const QString& text);
    // The target line: empty text while no target is set.
    void set_target(const QString& text, const QString& colour);
    QLabel* status_label() const { return status_; }
    QLabel* target_label() const { return target_; }
    QLabel* count_label() const { return count_; }
    // False from the close on, while the deferred deletion is still pending.
    bool is_open() const { return open_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* status_ = nullptr;
    QLabel* target_ = nullptr;
    QLabel* count_ = nullptr;
    bool open_ = true;
    // Where the drag began, on the screen, and where the panel stood then.
    QPoint drag_pointer_;
    QPoint drag_origin_;
};

}  // namespace velanto
