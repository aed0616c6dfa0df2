/*
 * Stacks the action editor, in its own titled group, above the start switches; edits leave through
 * the callback handed to the editor and through the switches' signals.
 */
#include "gui/window/settings_dialog.h"

#include <QGroupBox>
#include <QVBoxLayout>

namespace velanto {

SettingsDialog::SettingsDialog(const ActionSettings& actions, ActionEditor::Changed changed,
                               const StartSwitchValues& start, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("设置"));
    auto* column = new QVBoxLayout(this);
    auto* action_group = new QGroupBox(QStringLiteral("到点动作"), this);
    auto* action_column = new QVBoxLayout(action_group);
    action_column->setContentsMargins(0, 0, 0, 0);
    actions_ = new ActionEditor(actions, std::move(changed), action_group);
    action_column->addWidget(actions_);
    column->addWidget(action_group);
    start_ = new StartSwitches(start, this);
    column->addWidget(start_);
    // Comes after both parts are in the column, so the hinted height counts them.
    resize(520, sizeHint().height());
}

}  // namespace velanto
