// The main window: its start state, the stored settings read back, the join form's checks,
// compensation, keep-on-top, the run log and closing.
#include "gui_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>

#include "agent/clock/timeutil.h"
#include "agent/json/json.h"
#include "gui/controls/colors.h"
#include "gui/controls/ready_button.h"
#include "gui/style/constants.h"
#include "gui/style/theme.h"

using namespace velanto;
using namespace velanto::fixture;

// The broken text has to be on disk before start(), because start-up is what reads the settings.
// The last three checks follow it through: the original bytes survive in a copy ending in ".bad",
// the settings file is written afresh, and the log carries a warning about the move.
TEST_F(WindowTest, StartsNotJoinedAndKeepsAnInvalidSettingsFileAsideBeforeTheStartUpSave) {
    home.write_config("{broken");
    start();
    EXPECT_EQ(w().windowTitle(), QStringLiteral("弦汐 Velanto 被控端 v1.1.1"));
    EXPECT_EQ(w().size(), w().default_size());
    EXPECT_EQ(w().width(), 400);
    // The heights are lower bounds while the widths are exact, since larger fonts may push the
    // window's minimum height up.
    EXPECT_GE(w().height(), 680);
    EXPECT_EQ(w().minimumWidth(), 360);
    EXPECT_GE(w().minimumHeight(), 560);
    QStringList groups;
    // The titles are compared as an ordered list, so adding, renaming or reordering a group box
    // breaks this check.
    for (auto* g : w().findChildren<QGroupBox*>()) groups << g->title();
    EXPECT_EQ(groups, (QStringList{"加入房间", "状态", "指令倒计时", "运行日志"}));

    EXPECT_EQ(w().cmb_server()->currentText(), QStringLiteral("线路1（默认）"));
    EXPECT_EQ(w().cmb_server()->count(), 2);
    // isVisibleTo asks whether the row would show if the window did, so the check works even while
    // the window itself is not on screen.
    EXPECT_FALSE(w().row_custom()->isVisibleTo(&w().window()));
    EXPECT_TRUE(w().btn_join()->isEnabled());
    EXPECT_FALSE(w().btn_leave()->isEnabled());
    EXPECT_EQ(w().lbl_conn()->text(), QStringLiteral("未连接"));
    EXPECT_EQ(text_colour(w().lbl_conn()), "#b02a2a");
    EXPECT_EQ(w().lbl_conn()->font().pointSize(), 20);
    EXPECT_EQ(w().lbl_clock()->text(), QStringLiteral("时钟：未同步"));
    EXPECT_EQ(w().lbl_comp()->text(), QStringLiteral("补偿值：0ms"));
    EXPECT_EQ(w().lbl_countdown()->text(), QStringLiteral("—"));
    EXPECT_EQ(w().btn_ready()->text(), QStringLiteral("我已就绪"));
    EXPECT_EQ(w().btn_ready()->base(), "#1a9e55");
    EXPECT_EQ(w().ent_password()->echoMode(), QLineEdit::Password);
    // The exact text matters here: "topmost" is the sole key, so the start-up save neither carries
    // anything over from the broken file nor writes defaults for the other settings.
    EXPECT_EQ(home.read_config(), "{\n  \"topmost\": false\n}");
    EXPECT_EQ(AppHome::read_file(config_path().string() + ".bad"), "{broken");
    EXPECT_NE(home.read_log().find("WARNING 设置文件无法读取，已另存为"), std::string::npos);
}

TEST_F(WindowTest, AtItsSmallestSizeNoControlIsSqueezedAndTheRunLogKeepsALine) {
    start();
    w().cmb_server()->setCurrentText(QStringLiteral("自定义"));  // the tallest form
    w().show();
    w().resize(360, 560);
    // Lets the pending resize and layout events run; heights read before that could still belong
    // to the old size.
    QApplication::processEvents();
    EXPECT_EQ(w().width(), 360);
    // Compared with the window's own minimum and not with 560, because resize() cannot go below
    // that minimum and the fonts may raise it.
    EXPECT_EQ(w().height(), w().minimumHeight());
    QList<QWidget*> controls{w().cmb_server(), w().ent_server(), w().ent_room(), w().ent_password(),
                             w().ent_nickname(), w().btn_join(), w().btn_leave(), w().lbl_conn(),
                             w().lbl_clock(), w().lbl_comp(), w().lbl_countdown(), w().btn_ready(),
                             w().spn_comp(), w().btn_apply(), w().chk_topmost(), w().btn_panel(),
                             w().btn_open_log()};
    for (auto* group : w().findChildren<QGroupBox*>()) controls << group;
    for (QWidget* control : controls)
        EXPECT_GE(control->height(), control->minimumSizeHint().height()) << control->metaObject()->className();
    // The viewport is measured, not the whole widget, so the frame around the log does not count
    // towards the one line of text it must hold.
    EXPECT_GE(w().txt_log()->viewport()->height(), w().txt_log()->fontMetrics().lineSpacing());
}

// The stored file mixes an unknown preset, ordinary values and a key the window does not know. The
// preset falls back to the first line, and the compensation of 120 goes into the spin box while
// the label stays at 0ms.
TEST_F(WindowTest, ReadsTheStoredSettingsBackButShowsTheCompensationLineAtZero) {
    home.write_config(R"({"server_preset": "线路9", "server_custom": "http://10.0.0.5:9000",
                          "room": "AB12CD", "nickname": "舞台左", "compensation": 120, "topmost": true,
                          "extra": {"kept": 1}})");
    start();
    EXPECT_EQ(w().cmb_server()->currentText(), QStringLiteral("线路1（默认）")) << "an unknown preset";
    EXPECT_EQ(w().ent_server()->text(), QStringLiteral("http://10.0.0.5:9000"));
    EXPECT_EQ(w().ent_room()->text(), QStringLiteral("AB12CD"));
    EXPECT_EQ(w().ent_nickname()->text(), QStringLiteral("舞台左"));
    EXPECT_EQ(w().spn_comp()->text(), QStringLiteral("120"));
    EXPECT_EQ(w().lbl_comp()->text(), QStringLiteral("补偿值：0ms"));
    EXPECT_TRUE(w().chk_topmost()->isChecked());
    EXPECT_TRUE(w().windowFlags() & Qt::WindowStaysOnTopHint);
    // An unknown key, even one holding an object, must survive the start-up save that rewrites the
    // file.
    EXPECT_EQ(Json::parse(home.read_config())["extra"], Json::parse(R"({"kept": 1})"));
}

TEST_F(WindowTest, ALegacyServerOpensOnTheCustomRowAndIsKeptUntilTheFirstJoin) {
    home.write_config(R"({"server": "http://127.0.0.1:9"})");
    start();
    EXPECT_EQ(w().cmb_server()->currentText(), QStringLiteral("自定义"));
    EXPECT_TRUE(w().row_custom()->isVisibleTo(&w().window()));
    EXPECT_EQ(w().ent_server()->text(), QStringLiteral("http://127.0.0.1:9"));
    // The dump is compared as text, so key order counts: the old "server" key stays first, and the
    // preset, the custom address and "topmost" are added after it.
    EXPECT_EQ(Json::parse(home.read_config()).dump(),
              R"({"server":"http://127.0.0.1:9","server_preset":"自定义","server_custom":"http://127.0.0.1:9","topmost":false})");

    // Switching away hides the row and keeps its value.
    w().cmb_server()->setCurrentText(QStringLiteral("线路1（默认）"));
    EXPECT_FALSE(w().row_custom()->isVisibleTo(&w().window()));
    w().cmb_server()->setCurrentText(QStringLiteral("自定义"));
    EXPECT_EQ(w().ent_server()->text(), QStringLiteral("http://127.0.0.1:9"));
}

TEST_F(WindowTest, ARefusedJoinWarnsInOrderAndChangesNothing) {
    home.write_config(R"({"room": "OLD001"})");
    start();
    // Read after start(), not before, because the start-up save has already rewritten the file by
    // then; each refusal below is compared with this text.
    const std::string stored = home.read_config();
    struct Case {
        const char* choice;
        const char* custom;
        const char* room;
        const char* nickname;
        const char* comp;
        const char* warning;
    };
    // The rows pin the order of the checks. The first leaves address, room and nickname all blank,
    // yet only the address is warned of. A blank room gets the "fill in" warning and not the
    // length one. " abc1234 " is still seven characters after trimming, so spaces do not explain
    // its refusal. The compensation rows have a valid room, as that check comes last.
    const Case cases[] = {
        {"自定义", "  ", "", "", "0", "请输入自定义服务器地址"},
        {"线路1（默认）", "", "  ", "N", "0", "请填写房间码和昵称"},
        {"线路1（默认）", "", "ABC123", "   ", "0", "请填写房间码和昵称"},
        {"线路1（默认）", "", "ABC12", "N", "0", "房间码必须是 6 位"},
        {"线路1（默认）", "", " abc1234 ", "N", "0", "房间码必须是 6 位"},
        {"线路1（默认）", "", "ABC123", "N", "abc", "补偿值必须是整数毫秒"},
        {"线路1（默认）", "", "ABC123", "N", "12.5", "补偿值必须是整数毫秒"},
        {"线路1（默认）", "", "ABC123", "N", "", "补偿值必须是整数毫秒"},
    };
    for (const auto& c : cases) {
        // The recorded boxes pile up across cases; clearing them makes the count of one below mean
        // one box for this click.
        boxes->shown.clear();
        fill(QString::fromUtf8(c.choice), QString::fromUtf8(c.custom), QString::fromUtf8(c.room),
             QString::fromUtf8(c.nickname), QString::fromUtf8(c.comp));
        w().btn_join()->click();
        // An ASSERT and not an EXPECT, because the next lines read element 0 and would run past
        // the end of an empty list.
        ASSERT_EQ(boxes->shown.size(), 1u) << c.warning;
        EXPECT_EQ(boxes->shown[0].kind, BoxKind::Warning);
        EXPECT_EQ(boxes->shown[0].title, QStringLiteral("弦汐 Velanto 被控端"));
        EXPECT_EQ(boxes->shown[0].text, QString::fromUtf8(c.warning));
        // No engine exists after a refusal, so the form was checked before any session was set up.
        EXPECT_EQ(app->engine(), nullptr);
        EXPECT_TRUE(w().btn_join()->isEnabled());
        EXPECT_EQ(home.read_config(), stored);
    }
    // Checked once after the loop, so it covers all the cases: a refusal speaks through its box
    // and leaves the run log empty.
    EXPECT_TRUE(log_lines().isEmpty());
}

// The build reads the demo's room code from scripts/demo.
TEST(JoinRoomCode, SixCharactersAfterTrimmingPassAndTheDemosCodeIsOne) {
    EXPECT_EQ(room_code_warning(join_room_code(VELANTO_DEMO_ROOM)), "")
        << "scripts/demo: room=" << VELANTO_DEMO_ROOM;

    // Length is counted in whole characters. Three emoji are six UTF-16 units and must fail, while
    // six emoji are twelve units and must pass, so counting units would get both wrong. The six
    // Chinese characters, 18 bytes in UTF-8, rule out counting bytes.
    const struct {
        const char* typed;
        const char* sent;
        bool accepted;
    } cases[] = {
        {" ab12cd ", "AB12CD", true},
        {"演示房间一二", "演示房间一二", true},
        {"😀😀😀😀😀😀", "😀😀😀😀😀😀", true},  // six characters in twelve UTF-16 units
        {"😀😀😀", "😀😀😀", false},
        {"DEMO", "DEMO", false},
        {"abc1234", "ABC1234", false},
    };
    for (const auto& c : cases) {
        // The code is trimmed and upper-cased first and judged afterwards: " ab12cd " is eight
        // characters as typed but passes as "AB12CD". Refused codes are normalised as well, as
        // "abc1234" shows.
        const std::string room = join_room_code(c.typed);
        EXPECT_EQ(room, c.sent);
        EXPECT_EQ(room_code_warning(room), c.accepted ? "" : "房间码必须是 6 位")
            << c.typed;
    }
}

TEST_F(WindowTest, APasswordOverAnUnencryptedAddressIsWarnedOfOncePerJoin) {
    start();
    const QString warning = QStringLiteral("房间密码经 ws:// 明文传输，同一网络中的他人可能看到；改用 wss:// 地址可避免");
    // An address without a scheme counts as unencrypted. A password of one space counts as none,
    // so it brings no warning even over http.
    const struct {
        const char* address;
        const char* password;
        bool warned;
    } cases[] = {
        {"http://127.0.0.1:9", "pw", true}, {"ws://127.0.0.1:9", "pw", true}, {"127.0.0.1:9", "pw", true},
        {"https://127.0.0.1:9", "pw", false}, {"wss://127.0.0.1:9", "pw", false}, {"http://127.0.0.1:9", " ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + " [" + c.password + "]");
        fill(QStringLiteral("自定义"), QString::fromUtf8(c.address), QStringLiteral("AB12CD"), QStringLiteral("N"));
        w().ent_password()->setText(QString::fromUtf8(c.password));
        // The view and the log file both keep growing from case to case, so their lengths are
        // noted before the click and only what comes after is examined.
        const auto lines = log_lines().size();
        const std::size_t log_from = home.read_log().size();
        w().btn_join()->click();
        const QStringList added = log_lines().mid(lines);
        // A join adds one line of its own; the warning makes it two and must be the last of them.
        EXPECT_EQ(added.size(), c.warned ? 2 : 1);
        EXPECT_EQ(!added.isEmpty() && entry(added.back()) == warning, c.warned);
        const std::string log = home.read_log().substr(log_from);
        const std::string line = "WARNING " + warning.toStdString();
        const auto first = log.find(line);
        EXPECT_EQ(first != std::string::npos, c.warned) << log;
        if (first != std::string::npos) {
            // The second search leaves out the "WARNING " prefix, so a repeat logged at another
            // level would be caught too.
            EXPECT_EQ(log.find(warning.toStdString(), first + line.size()), std::string::npos);
        }
        // Goes back to the unjoined state, so that the next case can fill in the form and join
        // again.
        w().btn_leave()->click();
    }
}

TEST_F(WindowTest, TheRoomCodeIsUpperCasedOnEveryKeyRelease) {
    start();
    // Real key events are needed here: setText() sends no key release, so it would not exercise
    // the upper-casing.
    QTest::keyClicks(w().ent_room(), "abc123");
    EXPECT_EQ(w().ent_room()->text(), QStringLiteral("ABC123"));
}

TEST_F(WindowTest, TheReadyButtonDoesNothingBeforeAJoin) {
    start();
    // With no session to report to, the press must change neither the application's ready state
    // nor the button's text.
    w().btn_ready()->invoke();
    EXPECT_FALSE(app->ready());
    EXPECT_EQ(w().btn_ready()->text(), QStringLiteral("我已就绪"));
}

TEST_F(WindowTest, ApplyStoresAndShowsAWholeNumberEvenBeyondTheArrowsRange) {
    start();
    struct Case {
        const char* text;
        const char* line;  // nullptr: refused
    };
    // Surrounding spaces and a leading plus sign are accepted, and 20000 passes although the
    // arrows stop at 10000. "1e3" is refused: it is a number, but not written as a plain whole
    // one.
    const Case cases[] = {{" -35 ", "补偿值：-35ms"}, {"+20000", "补偿值：20000ms"},
                          {"abc", nullptr},        {"1e3", nullptr},
                          {"", nullptr}};
    // Holds the last accepted text, so a refused case also proves that the label did not move:
    // after "abc" it must still read 20000ms.
    QString line = w().lbl_comp()->text();
    for (const auto& c : cases) {
        boxes->shown.clear();
        const std::string stored = home.read_config();
        w().spn_comp()->set_text(QString::fromUtf8(c.text));
        w().btn_apply()->click();
        if (c.line) {
            line = QString::fromUtf8(c.line);
            EXPECT_TRUE(boxes->shown.empty()) << c.text;
            // The expected number comes from the same parser the test names, so the independent
            // check of the value is the label text in the table.
            EXPECT_EQ(Json::parse(home.read_config())["compensation"], parse_whole_ms(QString::fromUtf8(c.text)).value());
        } else {
            ASSERT_EQ(boxes->shown.size(), 1u) << c.text;
            EXPECT_EQ(boxes->shown[0].text, QStringLiteral("补偿值必须是整数毫秒"));
            EXPECT_EQ(home.read_config(), stored);
        }
        EXPECT_EQ(w().lbl_comp()->text(), line) << c.text;
    }
}

// A step that would overshoot lands on the limit: 9995 + 10 gives 10000, not 10005, and -9999 - 10
// gives -10000. Three steps down from 10000 make 9970, so the count of steps is honoured.
TEST_F(WindowTest, TheArrowsStepByTenWithinTheirRange) {
    start();
    CompSpin& spin = *w().spn_comp();
    spin.set_text(QStringLiteral("9995"));
    spin.stepBy(1);
    EXPECT_EQ(spin.text(), QStringLiteral("10000"));
    spin.stepBy(-3);
    EXPECT_EQ(spin.text(), QStringLiteral("9970"));
    spin.set_text(QStringLiteral("-9999"));
    spin.stepBy(-1);
    EXPECT_EQ(spin.text(), QStringLiteral("-10000"));
}

TEST_F(WindowTest, KeepOnTopIsAppliedAndSavedOnEveryToggle) {
    start();
    // The window must be visible before the toggle, because Qt hides a window whose flags change
    // and the check below would otherwise prove nothing.
    w().show();
    w().chk_topmost()->setChecked(true);
    EXPECT_TRUE(w().windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(w().isVisible()) << "changing the flag must not leave the window hidden";
    EXPECT_EQ(Json::parse(home.read_config())["topmost"], true);
    w().chk_topmost()->setChecked(false);
    EXPECT_FALSE(w().windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(Json::parse(home.read_config())["topmost"], false);
}

TEST(RunLog, KeepsTheNewest199LinesAndTrimsOneLinePerAppend) {
    RunLogView view;
    for (int i = 1; i <= 250; ++i) view.append_entry(QString::number(i));
    QStringList lines = view.lines();
    ASSERT_EQ(lines.size(), 199);
    // Of 250 entries the newest 199 remain, so the oldest one left is 250 - 199 + 1 = 52.
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("] 52")));
    EXPECT_TRUE(lines.back().endsWith(QStringLiteral("] 250")));
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^\[\d\d:\d\d:\d\d\] 250$)")).match(lines.back()).hasMatch());
    // An entry of two lines grows the view by one line net.
    view.append_entry(QStringLiteral("a\nb"));
    lines = view.lines();
    EXPECT_EQ(lines.size(), 200);
    // The time stamp belongs to the entry, not to each line, so the second line of the entry
    // stands bare.
    EXPECT_EQ(lines.back(), QStringLiteral("b"));
}

namespace {

// The run log must stay readable in every state the window can be in: four whole lines at the
// default size, two at the smallest, with no control squeezed below its own height.
class LayoutTest : public WindowTest {
protected:
    // Puts one window through the states in turn by feeding it events, with no room server, and
    // measures it at both sizes in each state. The window is reused, so a state must also undo
    // what the one before it left.
    void check_every_state() {
        start();
        w().show();
        const struct {
            bool custom;
            bool joined;
            bool countdown;
            bool update_bar;
        } states[] = {
            {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
            {true, true, false, false},   {false, true, true, false},  {false, false, false, true},
            {true, true, true, true},
        };
        for (const auto& s : states) {
            SCOPED_TRACE(testing::Message() << "custom " << s.custom << " joined " << s.joined << " countdown "
                                            << s.countdown << " update bar " << s.update_bar);
            w().cmb_server()->setCurrentText(s.custom ? QStringLiteral("自定义") : QStringLiteral("线路1（默认）"));
            // Each flag sends an event whether it is set or not: Disconnected, CommandCancelled
            // with the same id "c1", and UpdateNone clear what an earlier state may have shown.
            std::vector<AgentEvent> events{s.joined ? EngineEvent{Connected{"AB12CD", nullptr}}
                                                    : EngineEvent{Disconnected{}}};
            if (s.joined) events.push_back(ClockSample{-1234.5, 12.3, "excellent", 20});
            if (s.countdown)
                events.push_back(CommandScheduled{"c1", "play", nullptr, now_ms() + 60000, 60000.0, 0, 0});
            else
                events.push_back(CommandCancelled{"c1"});
            events.push_back(s.update_bar ? UpdateEvent{UpdateProgress{"1.2.0", 42}} : UpdateEvent{UpdateNone{}});
            deliver(events);
            // Confirms that the events took effect before anything is measured; otherwise the
            // sizes could be those of a simpler state.
            ASSERT_EQ(w().update_progress_shown(), s.update_bar);
            ASSERT_EQ(w().lbl_countdown()->text() != QStringLiteral("—"), s.countdown);

            // The smallest size is 360 x 560 or, where the fonts need more, the window's own minimum.
            for (const auto& [size, lines] : {std::pair{w().default_size(), 4},
                                              std::pair{QSize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT), 2}}) {
                w().resize(size);
                QApplication::processEvents();
                // expandedTo takes the larger value in each dimension, so a request for 360 x 560
                // against a minimum height of 590 should give 360 x 590.
                EXPECT_EQ(w().size(), size.expandedTo(w().minimumSize()));
                EXPECT_GE(w().txt_log()->visible_lines(), lines) << size.height();
                for (QWidget* control : w().findChildren<QWidget*>()) {
                    // A spin box's and an editable drop-down's own text fields are sized by
                    // their box at every window size, not by the layout.
                    if (control->isVisible() && !w().txt_log()->isAncestorOf(control) &&
                        !qobject_cast<QAbstractSpinBox*>(control->parentWidget()) &&
                        !qobject_cast<QComboBox*>(control->parentWidget())) {
                        // A control whose maximum height is below its size hint can never reach
                        // the hint, so the lower of the two is what it must keep.
                        EXPECT_GE(control->height(),
                                  std::min(control->minimumSizeHint().height(), control->maximumHeight()))
                            << control->metaObject()->className();
                    }
                }
            }
        }
    }
};

}  // namespace

TEST_F(LayoutTest, TheRunLogKeepsItsLinesInEveryStateAtTheDefaultAndSmallestSizes) { check_every_state(); }

// A system font of a larger size whose Chinese glyphs are tall (Noto CJK, as on many Linux
// desktops); the controls that name their own fonts keep them.
TEST_F(LayoutTest, TheRunLogKeepsItsLinesWithALargerTallerSystemFont) {
    // The application font is shared by the whole process, so it is kept here and put back for the
    // tests that follow.
    const QFont before = QApplication::font();
    QFont large(QStringLiteral("Noto Sans CJK SC"));
    large.setPointSize(13);
    // Set before check_every_state() calls start(), so the window is built with this font. If the
    // family is not installed Qt substitutes another, and the larger size still applies.
    QApplication::setFont(large);
    check_every_state();
    // The window is destroyed before the old font returns, so it is not laid out again on the way
    // out. A failed ASSERT in check_every_state() only leaves that function, so these two lines
    // still run.
    app.reset();
    QApplication::setFont(before);
}
