// The target program in the window and the panel: the field and its drop-down of the programs
// that show a window, the program in front while joined (amber when it is not the target), and
// the setting stored. The programs are real: two windows on a private X server.
#include "gui_fixture.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

#include "agent/foreground/foreground_xlib.h"
#include "gui/controls/compact_panel.h"
#include "agent/session/settings_file.h"
#include "gui/style/theme.h"
#include "gui/window/target_row.h"
#include "support/xvfb.h"

#ifndef VELANTO_X_KEY_RECORDER
#define VELANTO_X_KEY_RECORDER ""
#define VELANTO_X_OTHER_WINDOW ""
#endif

using namespace velanto;
using namespace velanto::fixture;

TEST_F(WindowTest, TheTargetsFieldListsProgramsAndTheStatusShowsTheProgramInFrontWhileJoined) {
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers";
    Xvfb xvfb;
    if (!xvfb.running()) GTEST_SKIP() << xvfb.error();
    KeyRecorder target(VELANTO_X_KEY_RECORDER, xvfb.display());
    ASSERT_TRUE(target.ready());
    KeyRecorder other(VELANTO_X_OTHER_WINDOW, xvfb.display());
    ASSERT_TRUE(other.ready());
    save_config(Json{{"target_app", "x_key_recorder"}});
    GuiDeps deps;
    deps.session.make_foreground = [display = xvfb.display()] {
        return std::make_shared<XlibForeground>([] { return load_xlib_window_api(); }, display, &process_program);
    };
    start(std::move(deps));
    QLabel* line = w().lbl_foreground();
    EXPECT_EQ(w().cmb_target()->program(), "x_key_recorder");
    EXPECT_EQ(line->text(), "目标程序：x_key_recorder（加入房间后显示前台程序）");

    // The drop-down offers what shows a window now; what is typed stays.
    w().cmb_target()->showPopup();
    QStringList offered;
    for (int i = 0; i < w().cmb_target()->count(); ++i) offered << w().cmb_target()->itemText(i);
    w().cmb_target()->hidePopup();
    EXPECT_EQ(offered, (QStringList{"x_key_recorder", "x_other_window"}));
    EXPECT_EQ(w().cmb_target()->program(), "x_key_recorder");

    fill(QStringLiteral("自定义"), QStringLiteral("http://127.0.0.1:9"), QStringLiteral("AB12CD"), QStringLiteral("N"));
    w().btn_join()->click();
    EXPECT_FALSE(w().cmb_target()->isEnabled());
    EXPECT_EQ(config_text(load_config(), "target_app"), "x_key_recorder");
    w().btn_panel()->click();
    CompactPanel* panel = app->panel();
    ASSERT_NE(panel, nullptr);
    struct Step {
        KeyRecorder* focus;
        const char* text;
        const char* colour;
        const char* panel_text;
    } steps[] = {
        {nullptr, "前台程序：x_other_window，不是目标程序 x_key_recorder", "#d98a00", "前台：x_other_window ≠ 目标"},
        {&target, "前台程序：x_key_recorder（目标程序）", "#1a9e55", "前台：x_key_recorder ✓"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.text);
        if (s.focus) s.focus->take_focus();
        EXPECT_TRUE(wait_for([&] { return line->text() == s.text; })) << line->text().toStdString();
        EXPECT_EQ(text_colour(line), s.colour);
        EXPECT_EQ(panel->target_label()->text(), s.panel_text);
    }

    w().btn_leave()->click();
    EXPECT_TRUE(w().cmb_target()->isEnabled());
    EXPECT_EQ(line->text(), "目标程序：x_key_recorder（加入房间后显示前台程序）");
    // Until the next join the line follows what is typed.
    w().cmb_target()->setEditText(QString());
    EXPECT_EQ(line->text(), "目标程序：未设置（空格送往前台程序）");
    EXPECT_EQ(panel->target_label()->text(), "");
}
