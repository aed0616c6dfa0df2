// What each command does at its moment, as the settings file says: read once when the settings
// load, prepared (OSC destinations resolved) at each join.
#include "agent/log/logsetup.h"
#include "gui/app/gui_app.h"
#include "gui/settings/settings.h"
#include "gui/window/action_dialog.h"
#include "gui/window/main_window.h"

namespace velanto {

void GuiApp::load_actions() {
    const auto it = cfg_.find("actions");
    actions_ = read_action_settings(it == cfg_.end() ? Json() : *it);
    // Told once, in the log; the file keeps the entries as the user wrote them.
    for (const std::string& problem : actions_.problems) log_warning(problem);
}

std::shared_ptr<const CommandActions> GuiApp::prepare_actions() {
    auto prepared = std::make_shared<const CommandActions>(actions_);
    for (const std::string& problem : prepared->problems()) {
        log_warning(problem);
        append_log(QString::fromStdString(problem));
    }
    return prepared;
}

void GuiApp::open_action_dialog() {
    if (!action_dialog_) {
        auto* dialog = new ActionDialog(
            actions_, [this](std::size_t command, const std::vector<Action>& list) { set_actions(command, list); },
            window_);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        action_dialog_ = dialog;
    }
    action_dialog_->show();
    action_dialog_->raise();
}

void GuiApp::set_actions(std::size_t command, const std::vector<Action>& list) {
    actions_.lists[command] = list;
    // Only the edited command's entry changes; the rest of "actions" stays as written.
    auto it = cfg_.find("actions");
    if (it == cfg_.end() || !it->is_object()) {
        cfg_["actions"] = Json::object();
        it = cfg_.find("actions");
    }
    if (list.empty())
        it->erase(ACTION_COMMANDS[command]);
    else
        (*it)[ACTION_COMMANDS[command]] = action_list_json(list);
    save_config(cfg_);
}

}  // namespace velanto
