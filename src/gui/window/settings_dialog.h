#pragma once
// The window's settings: the commands' actions and the start switches, each saved as it changes.

#include <QDialog>

#include "agent/actions/command_actions.h"
#include "gui/window/action_editor.h"
#include "gui/window/start_switches.h"

namespace velanto {

class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(const ActionSettings& actions, ActionEditor::Changed changed, const StartSwitchValues& start,
                   QWidget* parent);

    ActionEditor* actions() const { return actions_; }
    StartSwitches* start() const { return start_; }

private:
    ActionEditor* actions_ = nullptr;
    StartSwitches* start_ = nullptr;
};

}  // namespace velanto
