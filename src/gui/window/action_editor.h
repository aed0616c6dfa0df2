#pragma once
// The commands' actions, edited in the form's style: per command a key drop-down (the table's
// names; a chord such as ctrl+right may be typed; empty: no key), an OSC field and a MIDI field
// (empty: none), each checked as typed. A command whose list holds more than one key, one OSC
// message or one MIDI message is shown read-only: the settings file is where such a list is edited.

#include <QWidget>

#include <array>
#include <functional>
#include <vector>

#include "agent/actions/command_actions.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace velanto {

class ActionEditor : public QWidget {
    Q_OBJECT
public:
    // `changed` receives a command's index in ACTION_COMMANDS and its new list (empty: Space)
    // after every edit that leaves both of its fields valid. UI thread.
    using Changed = std::function<void(std::size_t command, const std::vector<Action>& list)>;
    ActionEditor(const ActionSettings& settings, Changed changed, QWidget* parent);

    QComboBox* key_box(std::size_t command) const { return rows_[command].key; }
    QLineEdit* osc_field(std::size_t command) const { return rows_[command].osc; }
    QLineEdit* midi_field(std::size_t command) const { return rows_[command].midi; }
    // The reason shown under the rows for the last invalid field, empty when all are valid.
    QString problem() const;

private:
    struct Row {
        QComboBox* key = nullptr;
        QLineEdit* osc = nullptr;
        QLineEdit* midi = nullptr;
        QString problem;
    };
    void edited(std::size_t command);

    std::array<Row, ACTION_COMMANDS.size()> rows_;
    QLabel* lbl_problem_ = nullptr;
    Changed changed_;
};

}  // namespace velanto
