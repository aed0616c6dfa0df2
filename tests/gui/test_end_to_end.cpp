// The window joins the loopback room server for real, counts a command down and logs its
// receipt; on this system the key press is refused and the receipt says so.
#include "gui_fixture.h"

#include <QCheckBox>
#include <QPushButton>

#include "agent/protocol.h"
#include "gui/compact_panel.h"
#include "gui/ready_button.h"
#include "gui/theme.h"
#include "roomserver/roomserver.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

// Holding only a weak_ptr keeps the test from prolonging the engine's life: expired() turns true
// once the last owner has let go, and the wait allows 15000 for that.
bool engine_ended(const std::weak_ptr<AgentEngine>& engine) {
    return wait_for([&] { return engine.expired(); }, 15000);
}

}  // namespace

// One run from join to close: the form is filled and joined, readiness reaches the server, a
// command counts down and is answered, then the room is left, joined again and finally left by
// closing the window.
TEST_F(WindowTest, JoinsCountsACommandDownLogsItsReceiptAndLeaves) {
    RoomServer server;
    server.add_room("AB12CD", {.name = "舞台", .password = "s3cret"});
    start();
    const QString address = QString::fromStdString(server.http_url());
    // The spaces around the address and nickname and the lower-case room code are deliberate: the
    // join message and the settings file below must hold them trimmed and as AB12CD.
    fill(QStringLiteral("自定义"), QStringLiteral("  ") + address, QStringLiteral("ab12cd"), QStringLiteral(" 舞台左 "),
         QStringLiteral("25"));
    w().ent_password()->setText(QStringLiteral(" s3cret "));
    w().show();
    w().btn_panel()->click();
    w().btn_join()->click();

    // Checked without a wait, so the click itself must swap the two buttons before any answer from
    // the server.
    EXPECT_FALSE(w().btn_join()->isEnabled());
    EXPECT_TRUE(w().btn_leave()->isEnabled());
    ASSERT_TRUE(wait_for([&] { return w().lbl_conn()->text() == QStringLiteral("已连接"); }));
    EXPECT_EQ(text_colour(w().lbl_conn()), "#1a9e55");
    ASSERT_TRUE(wait_for([&] { return w().lbl_clock()->text().contains(QStringLiteral("（样本 20）")); }));
    EXPECT_TRUE(w().lbl_clock()->text().startsWith(QStringLiteral("时钟：excellent · 偏移 "))) << w().lbl_clock()->text().toStdString();
    EXPECT_EQ(app->panel()->status_label()->text(), QStringLiteral("已连接 · 未就绪"));
    EXPECT_EQ(text_colour(app->panel()->status_label()), "#7ff0b0");

    const auto joins = server.received_of(AGENT_JOIN);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].msg["room_code"], "AB12CD");
    EXPECT_EQ(joins[0].msg["nickname"], "舞台左");
    EXPECT_EQ(joins[0].msg["password"], "s3cret");
    EXPECT_EQ(joins[0].msg["compensation_ms"], 25) << "the spin box's value, though never applied";
    // The whole file is compared, so a stored password or the unapplied 25 would fail here.
    // Comparing dumps checks the key order too.
    const std::string settings = home.read_config();
    const Json expected = {{"topmost", false}, {"server_preset", "自定义"}, {"server_custom", address.toStdString()},
                           {"room", "AB12CD"}, {"nickname", "舞台左"}};
    EXPECT_EQ(Json::parse(settings).dump(), expected.dump());

    w().btn_ready()->invoke();
    EXPECT_EQ(w().btn_ready()->text(), QStringLiteral("已就绪（点击取消）"));
    EXPECT_EQ(w().btn_ready()->base(), "#8a93a6");
    EXPECT_EQ(app->panel()->status_label()->text(), QStringLiteral("已连接 · 就绪"));
    // Earlier heartbeats may still say not ready, so one that says ready is enough. The defaults
    // given to value() let messages without these fields pass by.
    ASSERT_TRUE(server.wait_until([](const auto& rs, const auto&) {
        for (const auto& r : rs)
            if (r.msg.value("type", "") == AGENT_HEARTBEAT && r.msg.value("ready", false)) return true;
        return false;
    }));

    // 1500 ms is already under the 3000 ms threshold, so the countdown is red from its first text.
    // The wait has to catch it while it reads between 1.0 and 1.5 seconds.
    server.exec_command("cmd-0001-gui", CMD_PLAY, 1500);
    ASSERT_TRUE(wait_for([&] { return w().lbl_countdown()->text().startsWith(QStringLiteral("起播 1.")); }));
    EXPECT_EQ(text_colour(w().lbl_countdown()), "#b02a2a");
    EXPECT_EQ(app->panel()->count_label()->text(), w().lbl_countdown()->text());
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
    EXPECT_EQ(receipt["status"], "error") << "no key was pressed on this system";
    EXPECT_EQ(receipt["detail"], "不支持的操作系统: linux");
    // The receipt at the server and the line in the run log arrive separately, so each has its own
    // wait.
    ASSERT_TRUE(wait_for([&] { return last_entry().startsWith(QStringLiteral("已触发，偏差 ")); }));
    EXPECT_TRUE(last_entry().endsWith(QStringLiteral("ms（error）"))) << last_entry().toStdString();
    ASSERT_TRUE(wait_for([&] { return w().lbl_countdown()->text() == QStringLiteral("—"); }));

    // Taken before leaving, because afterwards app->engine() is the new engine.
    std::weak_ptr<AgentEngine> first = app->engine();
    w().btn_leave()->click();
    EXPECT_EQ(w().lbl_conn()->text(), QStringLiteral("未连接"));
    EXPECT_EQ(w().btn_ready()->text(), QStringLiteral("我已就绪")) << "a new engine starts not ready";
    EXPECT_FALSE(app->ready());
    EXPECT_EQ(last_entry(), QStringLiteral("已断开连接"));
    // The label changes twice: the click sets 未连接 at once, then the old engine's Disconnected
    // event, arriving later, turns it into 连接断开.
    ASSERT_TRUE(wait_for([&] { return w().lbl_conn()->text() == QStringLiteral("连接断开"); }));
    EXPECT_TRUE(engine_ended(first));

    // A second join: the run log mentions the missing key presses once per run only.
    w().btn_join()->click();
    ASSERT_TRUE(wait_for([&] { return w().lbl_conn()->text() == QStringLiteral("已连接"); }));
    std::weak_ptr<AgentEngine> second = app->engine();
    const QStringList lines = log_lines();
    // Two join lines against one key notice show that both runs are in the log and the notice was
    // not repeated.
    EXPECT_EQ(lines.filter(QStringLiteral("本系统无法注入按键（不支持的操作系统: linux），指令到点时不会按下空格")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("正在通过「") + address + QStringLiteral("」加入房间 AB12CD ...")).size(), 2);

    // Closing while joined leaves the room and ends the run.
    QPointer<MainWindow> window = app->window();
    w().close();
    EXPECT_TRUE(wait_for([&] { return window.isNull(); }));
    EXPECT_TRUE(wait_for([&] { return server.open_connections() == 0; })) << "the engine left the room";
    // The app goes first, so that it cannot be what keeps the second engine alive.
    app.reset();
    EXPECT_TRUE(engine_ended(second));
    const std::string log = home.read_log();
    EXPECT_NE(log.find("WARNING 按键注入不可用: 不支持的操作系统: linux"), std::string::npos);
    EXPECT_NE(log.find("INFO  用户关闭窗口，退出"), std::string::npos);
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(settings.find("s3cret"), std::string::npos);
}
