// The engine's events as the window shows them, the countdown and the compact panel.
#include "gui_fixture.h"

#include <QMouseEvent>
#include <QPushButton>

#include "gui/app/countdown_view.h"
#include "gui/controls/compact_panel.h"
#include "gui/style/theme.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

// Starts the window on a clock the test moves by hand, so countdown texts and colours can be
// checked to fractions of a millisecond without waiting for real time.
class StatusTest : public WindowTest {
protected:
    void SetUp() override {
        GuiDeps deps;
        // The lambda reads the member at each call, so adding to now in a test moves the app's
        // time. The new time shows at the pump's next tick.
        deps.now = [this] { return now; };
        start(std::move(deps));
    }
    QString countdown() { return w().lbl_countdown()->text(); }
    QString countdown_colour() { return text_colour(w().lbl_countdown()); }

    double now = 1'000'000.0;
};

// local_fire is a moment on the test's clock and drives the countdown; remaining is only the
// figure the run log prints. The two may differ, as with 3000.04 and 3000.0 below.
CommandScheduled scheduled(const std::string& id, const std::string& command, double local_fire, double remaining) {
    return {id, command, 5, local_fire, remaining, 0.0, 0};
}

}  // namespace

// The rows run in order on one window, so a nullptr status or colour means that what an earlier
// row set is still there: the errors after Connected must leave the green 已连接 alone.
TEST_F(StatusTest, EachEngineEventChangesTheStatusLineClockLineAndRunLog) {
    struct Case {
        AgentEvent event;
        const char* status;  // nullptr: unchanged
        const char* colour;
        const char* log;     // nullptr: no line
    };
    // A server's text of any length shows its start and a mark; the run log never lays out 2 MiB.
    const std::string huge(2u << 20, 'x');
    // 2u << 20 is 2097152 bytes, of which the first 300 are shown. The string is named because its
    // row keeps only a pointer into it.
    const std::string huge_shown = "错误: " + std::string(300, 'x') + "…（已截断，共 2097152 字节）";
    // Among the edge cases: a missing error message logs the bare prefix, an unknown command such
    // as jump gets the general wording, a late command shows a negative time, and a fired event
    // with its own explanation shows that in place of the status in brackets.
    const Case cases[] = {
        {Connecting{"ws://x/ws"}, "连接中…", "#d98a00", nullptr},
        {Connected{"AB12CD", nullptr}, "已连接", "#1a9e55", "已加入房间 AB12CD，开始时钟同步"},
        {EngineError{"x", "房间已满"}, nullptr, nullptr, "错误: 房间已满"},
        {EngineError{std::nullopt, nullptr}, nullptr, nullptr, "错误: "},
        {EngineError{std::nullopt, huge}, nullptr, nullptr, huge_shown.c_str()},
        {FireSkipped{"a", "时钟未同步"}, nullptr, nullptr, "触发跳过：时钟未同步"},
        {scheduled("c1", "play", 0, 3000.0), nullptr, nullptr, "收到起播指令，3000.0ms 后触发"},
        {scheduled("c2", "jump", 0, -12.5), nullptr, nullptr, "收到指令，-12.5ms 后触发"},
        {CommandFired{"c1", "play", 1, 0.0, "ok", {}, "", std::nullopt, std::nullopt}, nullptr, nullptr, "已触发，偏差 0.0ms（ok）"},
        {CommandFired{"c1", "play", 1, 0.0, "error", {}, "", "browser", "前台程序是 browser，不是目标程序 player，未按键"},
         nullptr, nullptr, "指令到点（偏差 0.0ms），前台程序是 browser，不是目标程序 player，未按键"},
        {CommandCancelled{"nope"}, nullptr, nullptr, "指令已取消"},
        {Disconnected{}, "连接断开", "#b02a2a", nullptr},
        {Reconnecting{4}, "断线重连中（4s）", "#d98a00", nullptr},
    };
    for (const auto& c : cases) {
        // The state before the event is what unchanged is measured against.
        const QString status = w().lbl_conn()->text();
        const QString colour = text_colour(w().lbl_conn());
        const auto lines = log_lines().size();
        deliver({c.event});
        EXPECT_EQ(w().lbl_conn()->text(), c.status ? QString::fromUtf8(c.status) : status) << describe(c.event);
        EXPECT_EQ(text_colour(w().lbl_conn()), c.colour ? QString::fromUtf8(c.colour) : colour) << describe(c.event);
        if (c.log) {
            EXPECT_EQ(last_entry(), QString::fromUtf8(c.log));
            // Exactly one line more, so an event logged twice fails even when its text is right.
            EXPECT_EQ(log_lines().size(), lines + 1);
        } else {
            EXPECT_EQ(log_lines().size(), lines) << describe(c.event);
        }
    }
    deliver({ClockSample{-3.0, 0.4, "excellent", 7}});
    EXPECT_EQ(w().lbl_clock()->text(), QStringLiteral("时钟：excellent · 偏移 -3.0ms · RTT 0.4ms（样本 7）"));
}

TEST_F(StatusTest, TheCountdownFollowsTheNearestCommandWithItsThresholds) {
    // The later command comes first in the list, so the countdown must choose by moment and not by
    // arrival.
    deliver({scheduled("late", "pause", now + 9000, 9000.0), scheduled("soon", "play", now + 3000.04, 3000.0)});
    EXPECT_EQ(countdown(), QStringLiteral("起播 3.0s"));
    EXPECT_EQ(countdown_colour(), "#d98a00") << "more than 3000 ms left";
    // 3000.04 - 0.08 leaves 2999.96 ms: the text still rounds to 3.0s, but the colour has crossed
    // the threshold.
    now += 0.08;
    // An empty delivery brings no event but makes the view read the moved clock.
    deliver({});
    EXPECT_EQ(countdown(), QStringLiteral("起播 3.0s"));
    EXPECT_EQ(countdown_colour(), "#b02a2a") << "3000 ms or less";
    // Now 0.04 ms past its moment, the command stays on show as running until its fired event
    // arrives.
    now += 3000;
    deliver({});
    EXPECT_EQ(countdown(), QStringLiteral("起播执行中"));
    EXPECT_EQ(countdown_colour(), "#b02a2a");

    // Its fired event moves the countdown to the other command.
    deliver({CommandFired{"soon", std::nullopt, 0, 0.2, "ok", {}, "", std::nullopt, std::nullopt}});
    EXPECT_EQ(countdown(), QStringLiteral("暂停 6.0s"));
    EXPECT_EQ(countdown_colour(), "#d98a00");
    deliver({CommandCancelled{"late"}});
    EXPECT_EQ(countdown(), QStringLiteral("—"));
    EXPECT_EQ(countdown_colour(), "#1c2333");
    EXPECT_TRUE(app->pending().empty());

    // A scheduled command that then could not fire (its thread did not start) stops too.
    deliver({scheduled("stuck", "play", now + 5000, 5000.0),
             FireSkipped{"stuck", "无法启动触发线程"}});
    // Both events came in one delivery, so the skip has to remove an entry added just before it.
    EXPECT_EQ(countdown(), QStringLiteral("—"));
    EXPECT_TRUE(app->pending().empty());
}

// A waiting window costs no wake-ups: with nothing to take and nothing counting down the pump
// sleeps, a put wakes it, and it ticks on while a command counts down.
TEST_F(StatusTest, AnIdlePumpSleepsUntilAnEventComesAndTicksWhileACommandCountsDown) {
    deliver({Connecting{}});
    // qWait() keeps the event loop running, so a pump that is still awake would tick in these 200
    // ms and change the count.
    const auto quiet = [&] {
        const auto before = app->pump_ticks();
        QTest::qWait(200);
        return app->pump_ticks() == before;
    };
    bool slept = false;
    // The pump may tick on for a while after the last event, so it gets up to 50 tries, about ten
    // seconds, to fall asleep.
    for (int i = 0; i < 50 && !slept; ++i) slept = quiet();
    ASSERT_TRUE(slept) << "the pump goes on ticking with nothing to do";
    const auto asleep = app->pump_ticks();
    QTest::qWait(500);
    EXPECT_EQ(app->pump_ticks(), asleep);

    deliver({scheduled("a", "play", now + 9000, 9000.0)});
    EXPECT_EQ(countdown(), QStringLiteral("起播 9.0s"));
    const auto counting = app->pump_ticks();
    // Nothing is delivered after the clock moves: only the pump's own ticks can bring the text
    // from 9.0s to 8.0s.
    now += 1000;
    ASSERT_TRUE(wait_for([&] { return app->pump_ticks() >= counting + 3; })) << "a countdown needs the pump";
    EXPECT_EQ(countdown(), QStringLiteral("起播 8.0s"));
    deliver({CommandCancelled{"a"}});
    EXPECT_EQ(countdown(), QStringLiteral("—"));
}

// Each clock answer changes the clock line: the line repaints, but the window is not laid out
// again (that cost a joined window more than the repaint), and an answer that shows the same
// text repaints nothing.
TEST_F(StatusTest, AClockAnswerRepaintsTheClockLineWithoutLayingOutTheWindow) {
    // Watches the events of the whole application and returns false, so each one still reaches its
    // receiver. Layout requests count only for widgets that have a layout, since those are the
    // ones that would arrange their children again; paints count only for the clock line.
    class Counter : public QObject {
    public:
        explicit Counter(QLabel* line) : line_(line) {}
        bool eventFilter(QObject* receiver, QEvent* event) override {
            if (event->type() == QEvent::LayoutRequest && receiver->isWidgetType() &&
                static_cast<QWidget*>(receiver)->layout())
                ++layouts;
            if (event->type() == QEvent::Paint && receiver == line_) ++line_paints;
            return false;
        }
        int layouts = 0;
        int line_paints = 0;

    private:
        QLabel* line_;
    };
    w().show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w().window()));
    // The first layout and paint of the shown window must be over before counting starts.
    QTest::qWait(100);
    const QRect geometry = w().lbl_clock()->geometry();
    Counter counter(w().lbl_clock());
    qApp->installEventFilter(&counter);
    struct Case {
        ClockSample sample;
        bool repaints;
    };
    // The third row repeats the second, so its text is the same and nothing may be painted. The
    // last one has the longest text, which must not make the line ask for more room.
    const Case cases[] = {
        {{-3.0, 0.4, "excellent", 7}, true},
        {{-3.1, 12.4, "good", 8}, true},
        {{-3.1, 12.4, "good", 8}, false},
        {{-123456.7, 1234.5, "poor", 20}, true},
    };
    for (const auto& c : cases) {
        // Paints are counted per row, but layouts add up over all rows and must still be 0 at the
        // end.
        counter.line_paints = 0;
        deliver({c.sample});
        QTest::qWait(50);  // paints are posted: let them come
        EXPECT_EQ(counter.line_paints > 0, c.repaints) << w().lbl_clock()->text().toStdString();
    }
    qApp->removeEventFilter(&counter);
    EXPECT_EQ(counter.layouts, 0);
    EXPECT_EQ(w().lbl_clock()->geometry(), geometry);
    EXPECT_TRUE(w().lbl_clock()->isVisible());
}

// Calls countdown_view() directly with a fixed time, so no window or pump takes part.
TEST(Countdown, ViewOfThePendingCommands) {
    using E = PendingCommands::Entry;
    const double t = 100000;
    struct Case {
        std::vector<E> pending;
        const char* text;
        const char* colour;
    };
    // 12345.6 ms shows as 12.3s and 50 ms rounds up to 0.1s. Of two commands with the same moment
    // the first in the list is shown. At the moment itself the text changes to running, and a
    // command without a known label leaves that part of the text empty.
    const Case cases[] = {
        {{}, "—", "#1c2333"},
        {{E{"a", {"test", t + 12345.6}}}, "测试 12.3s", "#d98a00"},
        {{E{"a", {"", t + 2000}}}, " 2.0s", "#b02a2a"},
        {{E{"a", {"play", t + 50}}}, "起播 0.1s", "#b02a2a"},
        {{E{"a", {"play", t + 50}}, E{"b", {"pause", t + 50}}}, "起播 0.1s", "#b02a2a"},
        {{E{"a", {"play", t}}}, "起播执行中", "#b02a2a"},
        {{E{"a", {"x", t - 10}}}, "执行中", "#b02a2a"},
        // A server may send an absurd moment: the text stays exact and short.
        {{E{"a", {"play", 1e66}}}, "起播 9.999999999999999e+62s", "#d98a00"},
        {{E{"a", {"play", t + 5e14}}}, "起播 500000000000.0s", "#d98a00"},
        {{E{"a", {"play", 1e300}}}, "起播 1e+297s", "#d98a00"},
    };
    for (const auto& c : cases) {
        const auto view = countdown_view(c.pending, t);
        EXPECT_EQ(view.text, c.text);
        EXPECT_EQ(view.colour, c.colour) << c.text;
    }
}

TEST_F(StatusTest, ACompensationFromTheControllerIsShownButNotStored) {
    // Applying 15 first puts a value in the file, so the last check can tell that the controller's
    // 120 did not replace it.
    w().spn_comp()->set_text(QStringLiteral("15"));
    w().btn_apply()->click();
    deliver({CompChanged{120}});
    EXPECT_EQ(w().spn_comp()->text(), QStringLiteral("120"));
    EXPECT_EQ(w().lbl_comp()->text(), QStringLiteral("补偿值：120ms"));
    EXPECT_EQ(last_entry(), QStringLiteral("补偿值已更新为 120ms（来自主控端）"));
    EXPECT_EQ(Json::parse(home.read_config())["compensation"], 15);
}

TEST_F(StatusTest, ThePanelOpensOnceShowsTheStatusAndCountdownAndClosesOnADoubleClick) {
    w().move(100, 50);
    w().show();
    w().btn_panel()->click();
    CompactPanel* panel = app->panel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowTitle(), QStringLiteral("弦汐小面板"));
    EXPECT_EQ(panel->size(), QSize(PANEL_WIDTH, PANEL_HEIGHT));
    EXPECT_TRUE(panel->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(panel->windowFlags() & Qt::WindowStaysOnTopHint);
    // The panel opens at a fixed offset from the window's frame: with the frame at (100, 50) that
    // is (140, 110).
    const QPoint start = w().frameGeometry().topLeft() + QPoint(40, 60);
    EXPECT_EQ(panel->pos(), start);
    EXPECT_EQ(panel->status_label()->text(), QStringLiteral("未连接"));
    EXPECT_EQ(text_colour(panel->status_label()), "#ffb4b4");
    EXPECT_EQ(text_colour(panel->count_label()), "#ffd166");

    // Both labels are checked after one delivery, so the open panel must follow status events and
    // the countdown alike.
    deliver({Reconnecting{2}, scheduled("c", "test", now + 5000, 5000.0)});
    EXPECT_EQ(panel->status_label()->text(), QStringLiteral("断线重连中（2s）"));
    EXPECT_EQ(text_colour(panel->status_label()), "#ffb4b4");
    EXPECT_EQ(panel->count_label()->text(), QStringLiteral("测试 5.0s"));
    EXPECT_EQ(text_colour(panel->count_label()), "#ffd166") << "the panel's countdown never changes colour";

    w().btn_panel()->click();
    EXPECT_EQ(app->panel(), panel) << "a second press raises the open panel";

    // Dragging moves it by the pointer's travel.
    auto mouse = [&](QEvent::Type type, QPoint global, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(panel->mapFromGlobal(global)), QPointF(global),
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(panel, &e);
    };
    const QPoint grab = panel->mapToGlobal(QPoint(10, 10));
    mouse(QEvent::MouseButtonPress, grab, Qt::LeftButton);
    mouse(QEvent::MouseMove, grab + QPoint(25, -7), Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, grab + QPoint(25, -7), Qt::NoButton);
    // Only the difference between press and move counts, not where the panel was grabbed: (140,
    // 110) becomes (165, 103).
    EXPECT_EQ(panel->pos(), start + QPoint(25, -7));
    EXPECT_EQ(panel->size(), QSize(PANEL_WIDTH, PANEL_HEIGHT));

    // From here on the panel pointer must not be used: the double click closes the panel, and the
    // app gives it up at once.
    mouse(QEvent::MouseButtonDblClick, grab, Qt::LeftButton);
    EXPECT_EQ(app->panel(), nullptr);
    deliver({Disconnected{}});  // the pump runs on without a panel
    w().btn_panel()->click();
    ASSERT_NE(app->panel(), nullptr);
    // The dragged position is not remembered; the place is taken from the window again.
    EXPECT_EQ(app->panel()->pos(), start) << "a new panel opens at the start position";
}
