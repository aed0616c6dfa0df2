#pragma once
// The main window's widgets and layout. What the controls do is the controller's (GuiApp): this
// class builds them, tells of each click and change by a signal, and shows what it is given. It
// hands out no widget; each has the object name of its member (cmb_server, btn_join, ...), by which
// tests and assistive checks find it.

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

#include "agent/session/join_form.h"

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
    explicit MainWindow(const FormValues& values);

    // The target drop-down's names, asked each time it opens.
    void set_program_lister(std::function<QStringList()> lister) { list_programs_ = std::move(lister); }

    // ---- what the controller reads ----
    JoinForm form() const;
    // The target program as typed, without blanks around it.
    QString target_text() const;
    // The compensation box's value; absent when its text is no whole number.
    std::optional<std::int64_t> compensation() const;
    bool keep_on_top_checked() const;
    QString connection_text() const;

    // ---- what the controller shows ----
    // Joined: "加入房间" and the target disabled, "断开" enabled; the other way round when not.
    void set_joined(bool joined);
    void set_connection(const QString& text, const QString& colour);
    void set_clock_line(const QString& text);
    void set_compensation_line(const QString& ms);
    // A compensation set from elsewhere: the box's text and the line.
    void show_compensation(const QString& ms);
    void set_foreground_line(const QString& text, const QString& colour);
    // Each unchanged text is left alone, so a countdown tick repaints only what changed.
    void set_countdown(const QString& text, const QString& colour);
    void set_ready_look(bool ready);
    void append_log(const QString& text);
    void set_update_line(const QString& text, const QString& colour);
    void set_check_update_enabled(bool enabled);
    void set_rollback_enabled(bool enabled);
    // The window's keep-above-others attribute; a shown window stays shown.
    void set_keep_on_top(bool on);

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

signals:
    void server_chosen();
    void server_edited();  // each change of the custom address's text
    void target_edited();  // each change of the target program's text
    void join_clicked();
    void leave_clicked();
    void ready_clicked();
    void apply_comp_clicked();
    void topmost_toggled();
    void open_log_clicked();
    void open_panel_clicked();
    void settings_clicked();
    void check_update_clicked();
    void rollback_clicked();
    void update_line_clicked();  // left mouse button
    void close_requested();      // the window is destroyed after it returns

protected:
    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    // 360 x 560, or more where this system's fonts need more room: the run log gives way
    // first, down to two lines, and no control is ever squeezed below its own minimum.
    void keep_minimum_size();
    void name_widgets();
    QSize initial_size() const;
    QWidget* build_join_group(const FormValues& values);
    // The target program's label and field at the end of `row`.
    void add_target(QWidget* row, const QString& value);
    QWidget* build_status_group(bool rollback_available);
    void build_update_row(QWidget* group, QVBoxLayout* column, bool rollback_available);
    QWidget* build_countdown_group();
    QWidget* build_log_group();

    std::function<QStringList()> list_programs_;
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
    QPushButton* btn_settings_ = nullptr;
    RunLogView* txt_log_ = nullptr;
    QLabel* lbl_update_ = nullptr;
    QPushButton* btn_check_update_ = nullptr;
    QPushButton* btn_rollback_ = nullptr;
    QWidget* row_progress_ = nullptr;
    QProgressBar* prg_update_ = nullptr;
};

}  // namespace velanto
