/*
 * Gives tests typed access to a MainWindow through a thin wrapper that holds nothing but a
 * reference to it. The widget accessors go through one private template, which searches the
 * window's object tree again on each call, so no pointer is cached here. The remaining calls are
 * forwarded straight to the window. The wrapper owns nothing and is cheap to make on the spot, but
 * it must not outlive its window. Its methods are const because the wrapper does not change,
 * though the widgets they return can be changed.
 */
#pragma once
// The main window's widgets as the tests reach them: found by their object names, since the window
// hands none out, under the names of the window's own members (cmb_server, btn_join, ...). The
// window's own calls that the tests use pass through.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

#include "gui/controls/comp_spin.h"
#include "gui/controls/ready_button.h"
#include "gui/window/main_window.h"
#include "gui/window/run_log_view.h"
#include "gui/window/target_row.h"

namespace velanto::fixture {

class WindowParts {
public:
    explicit WindowParts(MainWindow& window) : window_(window) {}

    // Both the name and the type must match the window's widget. Renaming an object or changing
    // its class there still compiles here and shows up only when the accessor runs.
    QComboBox* cmb_server() const { return part<QComboBox>("cmb_server"); }
    // Asked for as a plain QWidget, the base class, so the lookup does not depend on which kind of
    // container holds the row.
    QWidget* row_custom() const { return part<QWidget>("row_custom"); }
    QLineEdit* ent_server() const { return part<QLineEdit>("ent_server"); }
    QLineEdit* ent_room() const { return part<QLineEdit>("ent_room"); }
    QLineEdit* ent_password() const { return part<QLineEdit>("ent_password"); }
    QLineEdit* ent_nickname() const { return part<QLineEdit>("ent_nickname"); }
    ProgramBox* cmb_target() const { return part<ProgramBox>("cmb_target"); }
    QPushButton* btn_join() const { return part<QPushButton>("btn_join"); }
    QPushButton* btn_leave() const { return part<QPushButton>("btn_leave"); }
    QLabel* lbl_conn() const { return part<QLabel>("lbl_conn"); }
    QLabel* lbl_clock() const { return part<QLabel>("lbl_clock"); }
    QLabel* lbl_comp() const { return part<QLabel>("lbl_comp"); }
    QLabel* lbl_foreground() const { return part<QLabel>("lbl_foreground"); }
    QLabel* lbl_countdown() const { return part<QLabel>("lbl_countdown"); }
    // Returned as its own class, not as a general button, because tests use calls such as base()
    // and invoke() that Qt's buttons lack.
    detail::ReadyButton* btn_ready() const { return part<detail::ReadyButton>("btn_ready"); }
    CompSpin* spn_comp() const { return part<CompSpin>("spn_comp"); }
    QPushButton* btn_apply() const { return part<QPushButton>("btn_apply"); }
    QCheckBox* chk_topmost() const { return part<QCheckBox>("chk_topmost"); }
    QPushButton* btn_open_log() const { return part<QPushButton>("btn_open_log"); }
    QPushButton* btn_panel() const { return part<QPushButton>("btn_panel"); }
    QPushButton* btn_settings() const { return part<QPushButton>("btn_settings"); }
    RunLogView* txt_log() const { return part<RunLogView>("txt_log"); }
    QLabel* lbl_update() const { return part<QLabel>("lbl_update"); }
    QPushButton* btn_check_update() const { return part<QPushButton>("btn_check_update"); }
    QPushButton* btn_rollback() const { return part<QPushButton>("btn_rollback"); }
    QProgressBar* prg_update() const { return part<QProgressBar>("prg_update"); }

    MainWindow& window() const { return window_; }
    void show() const { window_.show(); }
    // Passes on Qt's answer: false means the window refused the close event and is still open.
    bool close() const { return window_.close(); }
    void resize(const QSize& size) const { window_.resize(size); }
    void resize(int width, int height) const { window_.resize(width, height); }
    QSize size() const { return window_.size(); }
    int width() const { return window_.width(); }
    int height() const { return window_.height(); }
    QScreen* screen() const { return window_.screen(); }
    QPixmap grab() const { return window_.grab(); }
    Qt::WindowFlags windowFlags() const { return window_.windowFlags(); }
    bool isVisible() const { return window_.isVisible(); }
    QString windowTitle() const { return window_.windowTitle(); }
    void activateWindow() const { window_.activateWindow(); }
    void move(const QPoint& to) const { window_.move(to); }
    void move(int x, int y) const { window_.move(x, y); }
    QRect frameGeometry() const { return window_.frameGeometry(); }
    QSize minimumSize() const { return window_.minimumSize(); }
    int minimumWidth() const { return window_.minimumWidth(); }
    int minimumHeight() const { return window_.minimumHeight(); }
    // T is the pointer type, as in findChildren<QLabel*>(), whereas part() below takes the class
    // itself. Without a name the search goes by type alone.
    template <class T>
    T findChild(const QString& name = QString()) const {
        return window_.findChild<T>(name);
    }
    template <class T>
    QList<T> findChildren(const QString& name = QString()) const {
        return window_.findChildren<T>(name);
    }
    QSize default_size() const { return window_.default_size(); }
    bool update_progress_shown() const { return window_.update_progress_shown(); }

private:
    template <class Part>
    Part* part(const char* name) const {
        // The search goes down through all levels, so widgets inside group boxes and rows are
        // found as well as direct children.
        auto* found = window_.findChild<Part*>(QString::fromLatin1(name));
        // A missing part stops a debug build right here, close to the wrong name; where Qt's
        // asserts are compiled out, the caller gets a null pointer.
        Q_ASSERT(found);
        return found;
    }

    // Being a reference, it cannot be pointed at another window; a test that builds a new window
    // needs a new WindowParts.
    MainWindow& window_;
};

}  // namespace velanto::fixture
