// The target program: its drop-down's names, and the program in front shown once a second while
// joined with a target (one query each time; nothing runs while not joined).
#include <QLabel>
#include <QTimer>

#include <algorithm>

#include "agent/foreground/foreground.h"
#include "agent/system/platform.h"
#include "gui/app/foreground_line.h"
#include "gui/app/gui_app.h"
#include "gui/style/constants.h"
#include "gui/style/theme.h"
#include "gui/window/target_row.h"

namespace velanto {

namespace {

constexpr int FOREGROUND_REFRESH_MS = 1000;

}  // namespace

std::shared_ptr<ForegroundApps> GuiApp::foreground() {
    if (!foreground_) foreground_ = deps_.make_foreground ? deps_.make_foreground() : system_foreground(platform_id());
    return foreground_;
}

QStringList GuiApp::list_programs() {
    QStringList names;
    const auto apps = foreground();
    if (!apps) return names;
    try {
        for (const auto& program : apps->visible_programs()) names << QString::fromStdString(program);
    } catch (const ForegroundError&) {
        // The list only helps typing: without it the field takes any name.
    }
    return names;
}

std::string GuiApp::typed_target() const { return window_->cmb_target()->program().toStdString(); }

void GuiApp::start_foreground_watch(const std::string& target) {
    watched_target_ = target;
    if (target.empty()) return show_foreground();
    if (!foreground_timer_) {
        foreground_timer_ = new QTimer(window_);
        QObject::connect(foreground_timer_, &QTimer::timeout, window_, [this] { show_foreground(); });
    }
    foreground_timer_->start(FOREGROUND_REFRESH_MS);
    show_foreground();
}

void GuiApp::stop_foreground_watch() {
    if (foreground_timer_) foreground_timer_->stop();
    watched_target_.clear();
    show_foreground();
}

void GuiApp::show_foreground() {
    const bool watching = !watched_target_.empty();
    ForegroundLine line;
    if (!watching) {
        line = foreground_line(typed_target(), false, std::nullopt);
    } else if (const auto apps = foreground()) {
        try {
            line = foreground_line(watched_target_, true, apps->front_program());
        } catch (const ForegroundError& e) {
            line = foreground_line(watched_target_, true, std::nullopt, e.what());
        }
    } else {
        line = foreground_line(watched_target_, true, std::nullopt, "本系统无法查询前台程序");
    }
    using Look = ForegroundLine::Look;
    QLabel* label = window_->lbl_foreground();
    if (label->text() != line.text) label->setText(line.text);
    set_text_colour(label, QString::fromUtf8(line.look == Look::Good    ? COLOR_GREEN
                                             : line.look == Look::Alert ? COLOR_AMBER
                                                                        : COLOR_UPDATE_IDLE));
    if (CompactPanel* open = panel())
        if (open->target_label()->text() != line.panel_text)
            open->set_target(line.panel_text, QString::fromUtf8(line.look == Look::Good    ? PANEL_OK_FG
                                                                 : line.look == Look::Alert ? PANEL_COUNT_FG
                                                                                            : PANEL_FG));
}

}  // namespace velanto
