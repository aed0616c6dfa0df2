#pragma once
// The main window's widgets and layout. What the controls do is the controller's (GuiApp);
// this class only builds them, wires them to the given handlers and hands them out.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace velanto {

class CompSpin;
class ProgramBox;
class RunLogView;
namespace detail {
class ReadyButton;
}

inline constexpr int WINDOW_WIDTH = 400;
inline constexpr int WINDOW_HEIGHT = 680;
inline constexpr int WINDOW_MIN_WIDTH = 360;
inline constexpr int WINDOW_MIN_HEIGHT = 560;
// Room left on the screen for the system's title bar and frame, which the window cannot measure
// before it is shown (about 30 to 40 px at 100 % on Windows, macOS, GNOME and KDE).
inline constexpr int WINDOW_FRAME_ALLOWANCE = 40;

struct MainWindowHandlers {
    std::function<void()> server_chosen;
    std::function<void()> join;
    std::function<void()> leave;
    std::function<void()> toggle_ready;
    std::function<void()> apply_comp;
    std::function<void()> toggle_topmost;
    std::function<void()> open_log;
    std::function<void()> open_panel;
    std::function<void()> edit_actions;
    std::function<void()> server_edited;  // each change of the custom address's text
    std::function<void()> check_update;
    std::function<void()> rollback;
    std::function<void()> update_line_clicked;  // left mouse button
    std::function<void()> close_requested;  // the window is destroyed after it returns
    std::function<QStringList()> list_programs;  // the target drop-down's names, when it opens
};

struct FormValues {
    QString server_choice;
    QString server_custom;
    QString room;
    QString nickname;
    QString target_app;
    QString compensation;
    bool topmost = false;
    bool rollback_available = false;
};

class MainWindow : public QWidget {
    Q_OBJECT
public:
    MainWindow(const FormValues& values, MainWindowHandlers handlers);

    QComboBox* cmb_server() const { return cmb_server_; }
    QWidget* row_custom() const { return row_custom_; }
    QLineEdit* ent_server() const { return ent_server_; }
    QLineEdit* ent_room() const { return ent_room_; }
    QLineEdit* ent_password() const { return ent_password_; }
    QLineEdit* ent_nickname() const { return ent_nickname_; }
    ProgramBox* cmb_target() const { return cmb_target_; }
    QPushButton* btn_join() const { return btn_join_; }
    QPushButton* btn_leave() const { return btn_leave_; }
    QLabel* lbl_conn() const { return lbl_conn_; }
    QLabel* lbl_clock() const { return lbl_clock_; }
    QLabel* lbl_comp() const { return lbl_comp_; }
    QLabel* lbl_foreground() const { return lbl_foreground_; }
    QLabel* lbl_countdown() const { return lbl_countdown_; }
    detail::ReadyButton* btn_ready() const { return btn_ready_; }
    CompSpin* spn_comp() const { return spn_comp_; }
    QPushButton* btn_apply() const { return btn_apply_; }
    QCheckBox* chk_topmost() const { return chk_topmost_; }
    QPushButton* btn_open_log() const { return btn_open_log_; }
    QPushButton* btn_panel() const { return btn_panel_; }
    QPushButton* btn_actions() const { return btn_actions_; }
    RunLogView* txt_log() const { return txt_log_; }
    QLabel* lbl_update() const { return lbl_update_; }
    QPushButton* btn_check_update() const { return btn_check_update_; }
    QPushButton* btn_rollback() const { return btn_rollback_; }
    QProgressBar* prg_update() const { return prg_update_; }

    // The download's progress bar: shown below the update buttons, `percent` limited to 0..100.
    void show_update_progress(int percent);
    // Takes the bar out of the layout; nothing when it is not shown.
    void hide_update_progress();
    bool update_progress_shown() const;

    // 400 x 680, or taller where this system's fonts need it: in the tallest state (the custom
    // address row and the download bar both shown) the run log still shows four lines. On a
    // small screen no taller than its available area leaves room for, title bar included, but
    // never below the window's minimum.
    QSize default_size() const { return default_size_; }

    // Shows the custom address row (directly below the server row) while "自定义" is chosen.
    void sync_server_row();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    // 360 x 560, or more where this system's fonts need more room: the run log gives way
    // first, down to two lines, and no control is ever squeezed below its own minimum.
    void keep_minimum_size();
    QSize initial_size() const;
    QWidget* build_join_group(const FormValues& values);
    QWidget* target_row(QWidget* group, const QString& value);
    QWidget* build_status_group(bool rollback_available);
    void build_update_row(QWidget* group, QVBoxLayout* column, bool rollback_available);
    QWidget* build_countdown_group();
    QWidget* build_log_group();

    MainWindowHandlers handlers_;
    QSize default_size_;
    QComboBox* cmb_server_ = nullptr;
    QWidget* row_custom_ = nullptr;
    QLineEdit* ent_server_ = nullptr;
    QLineEdit* ent_room_ = nullptr;
    QLineEdit* ent_password_ = nullptr;
    QLineEdit* ent_nickname_ = nullptr;
    ProgramBox* cmb_target_ = nullptr;
    QPushButton* btn_join_ = nullptr;
    QPushButton* btn_leave_ = nullptr;
    QLabel* lbl_conn_ = nullptr;
    QLabel* lbl_clock_ = nullptr;
    QLabel* lbl_comp_ = nullptr;
    QLabel* lbl_foreground_ = nullptr;
    QLabel* lbl_countdown_ = nullptr;
    detail::ReadyButton* btn_ready_ = nullptr;
    CompSpin* spn_comp_ = nullptr;
    QPushButton* btn_apply_ = nullptr;
    QCheckBox* chk_topmost_ = nullptr;
    QPushButton* btn_open_log_ = nullptr;
    QPushButton* btn_panel_ = nullptr;
    QPushButton* btn_actions_ = nullptr;
    RunLogView* txt_log_ = nullptr;
    QLabel* lbl_update_ = nullptr;
    QPushButton* btn_check_update_ = nullptr;
    QPushButton* btn_rollback_ = nullptr;
    QWidget* row_progress_ = nullptr;
    QProgressBar* prg_update_ = nullptr;
};

}  // namespace velanto
