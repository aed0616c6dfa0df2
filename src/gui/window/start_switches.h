#pragma once
// The start switches, in the form's style: start with the user's session, join the last room at
// the start, open as the compact panel. Each change is told at once; the controller may turn a
// switch back when its change could not be made.

#include <QGroupBox>

class QCheckBox;

namespace velanto {

struct StartSwitchValues {
    bool autostart = false;
    bool rejoin_last_room = false;
    bool start_in_panel = false;
};

class StartSwitches : public QGroupBox {
    Q_OBJECT
public:
    StartSwitches(const StartSwitchValues& values, QWidget* parent);

    QCheckBox* autostart_box() const { return chk_autostart_; }
    QCheckBox* rejoin_box() const { return chk_rejoin_; }
    QCheckBox* panel_box() const { return chk_panel_; }
    // Shows `on` without telling it again.
    void show_autostart(bool on);

signals:
    void autostart_toggled(bool on);
    void rejoin_toggled(bool on);
    void panel_toggled(bool on);

private:
    QCheckBox* chk_autostart_ = nullptr;
    QCheckBox* chk_rejoin_ = nullptr;
    QCheckBox* chk_panel_ = nullptr;
};

}  // namespace velanto
