// The target program's line: what is typed until a join, then the program in front once a second
// while joined with a target (one query each time; nothing runs while not joined).
#include <QLabel>
#include <QTimer>

#include "gui/app/foreground_line.h"
#include "gui/app/gui_app.h"
#include "gui/style/constants.h"
#include "gui/window/main_window.h"

namespace velanto {

namespace {

constexpr int FOREGROUND_REFRESH_MS = 1000;

}  // namespace

// Joined without a target there is nothing to follow, so the line is drawn once and no timer is
// started.
void GuiApp::start_foreground_watch() {
    if (session_->joined_target().empty()) return show_foreground();
    if (!foreground_timer_) {
        // Created at the first join that has a target and kept for later ones; the window, as its
        // parent, deletes it.
        foreground_timer_ = new QTimer(window_);
        QObject::connect(foreground_timer_, &QTimer::timeout, window_, [this] { show_foreground(); });
    }
    foreground_timer_->start(FOREGROUND_REFRESH_MS);
    // The first timeout is a full interval away, so the line is drawn now.
    show_foreground();
}

void GuiApp::stop_foreground_watch() {
    // The timer is still null if no join has had a target yet. The redraw that follows applies
    // either way.
    if (foreground_timer_) foreground_timer_->stop();
    show_foreground();
}

void GuiApp::show_foreground() {
    const std::string& target = session_->joined_target();
    ForegroundLine line;
    if (target.empty()) {
        // The typed text is used here and the program in front is not queried.
        line = foreground_line(window_->target_text().toStdString(), false, std::nullopt);
    } else {
        const FrontProgram front = session_->front_program();
        line = foreground_line(target, true, front.name, front.error);
    }
    using Look = ForegroundLine::Look;
    window_->set_foreground_line(line.text, QString::fromUtf8(line.look == Look::Good    ? COLOR_GREEN
                                                             : line.look == Look::Alert ? COLOR_AMBER
                                                                                        : COLOR_UPDATE_IDLE));
    // The panel has its own shorter or longer wording in panel_text, and its label is updated only
    // when that text differs.
    if (CompactPanel* open = panel())
        if (open->target_label()->text() != line.panel_text)
            open->set_target(line.panel_text, QString::fromUtf8(line.look == Look::Good    ? PANEL_OK_FG
                                                                 : line.look == Look::Alert ? PANEL_COUNT_FG
                                                                                            : PANEL_FG));
}

}  // namespace velanto
