// The settings dialog's start switches as the window's controller turns them into session calls:
// the autostart entry (the real XDG file in the test's home) written for the running program and
// removed, an entry that cannot be written shown in a warning with its switch turned back, and the
// other two switches stored as they change.
#include <QCheckBox>

#include "agent/system/platform.h"
#include "gui/window/settings_dialog.h"
#include "gui_fixture.h"
#include "support/files.h"

using namespace velanto;
using namespace velanto::fixture;

TEST_F(WindowTest, TheStartSwitchesWriteTheEntryAndAreStoredAndAFailedEntryTurnsItsSwitchBack) {
    override_running_executable(std::filesystem::path("/opt/velanto/velanto_agent"));
    struct Restore {
        ~Restore() { override_running_executable(std::nullopt); }
    } restore;
    const std::filesystem::path desktop_file = home.path() / ".config" / "autostart" / "velanto-agent.desktop";
    start();
    w().show();
    w().btn_settings()->click();
    SettingsDialog* dialog = app->settings_dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("设置"));
    StartSwitches* start = dialog->start();
    for (QCheckBox* box : {start->autostart_box(), start->rejoin_box(), start->panel_box()})
        EXPECT_FALSE(box->isChecked()) << "off until switched on";

    start->autostart_box()->click();
    start->rejoin_box()->click();
    start->panel_box()->click();
    EXPECT_NE(read_text(desktop_file).find("\nExec=\"/opt/velanto/velanto_agent\"\n"), std::string::npos)
        << read_text(desktop_file);
    Json saved = Json::parse(home.read_config());
    EXPECT_TRUE(saved["autostart"].get<bool>());
    EXPECT_TRUE(saved["rejoin_last_room"].get<bool>());
    EXPECT_TRUE(saved["start_in_panel"].get<bool>());

    start->autostart_box()->click();
    EXPECT_FALSE(std::filesystem::exists(desktop_file));
    EXPECT_FALSE(Json::parse(home.read_config())["autostart"].get<bool>());
    EXPECT_TRUE(boxes->shown.empty());

    // The folder cannot be made: the warning says why, the switch shows off and off is stored.
    write_file(home.path() / "blocked", "a file");
    qputenv("XDG_CONFIG_HOME", (home.path() / "blocked").string().c_str());
    start->autostart_box()->click();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, BoxKind::Warning);
    EXPECT_TRUE(boxes->shown[0].text.startsWith(QStringLiteral("无法设置开机自动启动：\n"))) << boxes->shown[0].text.toStdString();
    EXPECT_FALSE(start->autostart_box()->isChecked());
    EXPECT_FALSE(Json::parse(home.read_config())["autostart"].get<bool>());

    // Opened again, the dialog shows what is stored.
    dialog->close();
    QApplication::processEvents();
    w().btn_settings()->click();
    ASSERT_NE(app->settings_dialog(), nullptr);
    start = app->settings_dialog()->start();
    EXPECT_FALSE(start->autostart_box()->isChecked());
    EXPECT_TRUE(start->rejoin_box()->isChecked());
    EXPECT_TRUE(start->panel_box()->isChecked());
}
