/*
 * Builds three checkboxes from the given values and passes each later toggle on as a signal of the
 * group. A state set from outside goes through a path that emits nothing.
 */
#include "gui/window/start_switches.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace velanto {

StartSwitches::StartSwitches(const StartSwitchValues& values, QWidget* parent)
    : QGroupBox(QStringLiteral("启动"), parent) {
    auto* column = new QVBoxLayout(this);
    const auto add = [&](const QString& text, bool on, const char* name) {
        auto* box = new QCheckBox(text, this);
        box->setChecked(on);
        box->setObjectName(QString::fromLatin1(name));
        column->addWidget(box);
        return box;
    };
    chk_autostart_ = add(QStringLiteral("登录系统后自动启动"), values.autostart, "chk_autostart");
    chk_rejoin_ = add(QStringLiteral("启动时自动加入上次的房间"), values.rejoin_last_room, "chk_rejoin");
    chk_panel_ = add(QStringLiteral("启动时只显示紧凑小面板（主窗口最小化）"), values.start_in_panel, "chk_start_panel");
    auto* note = new QLabel(QStringLiteral("口令不会保存：需要口令的房间请在主窗口输入口令后加入。"), this);
    note->setWordWrap(true);
    column->addWidget(note);
    // Connected only after the boxes hold their first values, so building the group announces no
    // change.
    connect(chk_autostart_, &QCheckBox::toggled, this, &StartSwitches::autostart_toggled);
    connect(chk_rejoin_, &QCheckBox::toggled, this, &StartSwitches::rejoin_toggled);
    connect(chk_panel_, &QCheckBox::toggled, this, &StartSwitches::panel_toggled);
}

void StartSwitches::show_autostart(bool on) {
    // Blocks the box's own signals until return; otherwise setChecked would emit toggled, and
    // autostart_toggled would follow as if the user had clicked.
    const QSignalBlocker quiet(chk_autostart_);
    chk_autostart_->setChecked(on);
}

}  // namespace velanto
