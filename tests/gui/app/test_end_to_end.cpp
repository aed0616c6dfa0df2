// The window joins the loopback room server for real, counts a command down and logs its
// receipt; on a system without a key sender the key press is refused and the receipt says so.
#include "gui_fixture.h"

#include <QCheckBox>
#include <QPushButton>

#include "agent/protocol.h"
#include "agent/system/platform.h"
#include "agent/updater/state/state.h"
#include "gui/controls/compact_panel.h"
#include "gui/controls/ready_button.h"
#include "gui/style/theme.h"
#include "roomserver/roomserver.h"
#include "support/release.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

// Takes a weak pointer so that waiting does not keep the engine alive; it expires once the last
// owner lets go.
bool engine_ended(const std::weak_ptr<AgentEngine>& engine) {
    return wait_for([&] { return engine.expired(); }, 15000);
}

}  // namespace

TEST_F(WindowTest, JoinsCountsACommandDownLogsItsReceiptAndLeaves) {
    // Set before the window starts, so that the whole run sees a system without a key sender and
    // no real key is pressed on the machine running the test.
    override_platform_id("freebsd");
    struct Restore {
        // A destructor, because a failing ASSERT returns from the test early and the override
        // would otherwise reach the tests that follow.
        ~Restore() { override_platform_id(std::nullopt); }
    } restore;
    RoomServer server;
    server.add_room("AB12CD", {.name = "舞台", .password = "s3cret"});
    start();
    const QString address = QString::fromStdString(server.http_url());
    // The stray spaces and the lower case room code are deliberate: the join message below must
    // carry "AB12CD" and "舞台左", and the settings the address without its spaces.
    fill(QStringLiteral("自定义"), QStringLiteral("  ") + address, QStringLiteral("ab12cd"), QStringLiteral(" 舞台左 "),
         QStringLiteral("25"));
    w().ent_password()->setText(QStringLiteral(" s3cret "));
    w().show();
    w().btn_panel()->click();
    w().btn_join()->click();

    // The buttons change with the click itself, before the server has answered, so a second join
    // cannot be started meanwhile.
    EXPECT_FALSE(w().btn_join()->isEnabled());
    EXPECT_TRUE(w().btn_leave()->isEnabled());
    ASSERT_TRUE(wait_for([&] { return w().lbl_conn()->text() == QStringLiteral("已连接"); }));
    EXPECT_EQ(text_colour(w().lbl_conn()), "#1a9e55");
    // The connection is up before the clock is measured, so the sample count needs a wait of its
    // own.
    ASSERT_TRUE(wait_for([&] { return w().lbl_clock()->text().contains(QStringLiteral("（样本 20）")); }));
    EXPECT_TRUE(w().lbl_clock()->text().startsWith(QStringLiteral("时钟：excellent · 偏移 "))) << w().lbl_clock()->text().toStdString();
    EXPECT_EQ(app->panel()->status_label()->text(), QStringLiteral("已连接 · 未就绪"));
    EXPECT_EQ(text_colour(app->panel()->status_label()), "#7ff0b0");

    const auto joins = server.received_of(AGENT_JOIN);
    // An ASSERT, since the lines below read the first entry.
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0].msg["room_code"], "AB12CD");
    EXPECT_EQ(joins[0].msg["nickname"], "舞台左");
    EXPECT_EQ(joins[0].msg["password"], "s3cret");
    EXPECT_EQ(joins[0].msg["compensation_ms"], 25) << "the spin box's value, though never applied";
    // Read while joined and kept, because the end of the test searches the same text for the
    // password.
    const std::string settings = home.read_config();
    const Json expected = {{"topmost", false}, {"server_preset", "自定义"}, {"server_custom", address.toStdString()},
                           {"room", "AB12CD"}, {"nickname", "舞台左"}};
    // The whole text is compared, so an extra key such as the password or the compensation would
    // fail here.
    EXPECT_EQ(Json::parse(settings).dump(), expected.dump());

    w().btn_ready()->invoke();
    EXPECT_EQ(w().btn_ready()->text(), QStringLiteral("已就绪（点击取消）"));
    EXPECT_EQ(w().btn_ready()->base(), "#8a93a6");
    EXPECT_EQ(app->panel()->status_label()->text(), QStringLiteral("已连接 · 就绪"));
    // The button only shows the local state; a heartbeat with ready set proves that the server was
    // told. value() with a default is used because other messages may lack these fields.
    ASSERT_TRUE(server.wait_until([](const auto& rs, const auto&) {
        for (const auto& r : rs)
            if (r.msg.value("type", "") == AGENT_HEARTBEAT && r.msg.value("ready", false)) return true;
        return false;
    }));

    server.exec_command("cmd-0001-gui", CMD_PLAY, 1500);
    // Only the start "起播 1." is matched, because the digits after it change while the test looks.
    // The command lies 1500 ahead, so the display passes through the 1.x range.
    ASSERT_TRUE(wait_for([&] { return w().lbl_countdown()->text().startsWith(QStringLiteral("起播 1.")); }));
    EXPECT_EQ(text_colour(w().lbl_countdown()), "#b02a2a");
    EXPECT_EQ(app->panel()->count_label()->text(), w().lbl_countdown()->text());
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const auto receipt = server.received_of(CMD_RECEIPT)[0].msg;
    // The command is still carried to its end and answered: a refused key press gives a receipt
    // with an error, not silence.
    EXPECT_EQ(receipt["status"], "error") << "no key was pressed on this system";
    EXPECT_EQ(receipt["detail"], "不支持的操作系统: freebsd");
    // The measured deviation differs from run to run, so only the text before and after it is
    // checked.
    ASSERT_TRUE(wait_for([&] { return last_entry().startsWith(QStringLiteral("已触发，偏差 ")); }));
    EXPECT_TRUE(last_entry().endsWith(QStringLiteral("ms（error）"))) << last_entry().toStdString();
    ASSERT_TRUE(wait_for([&] { return w().lbl_countdown()->text() == QStringLiteral("—"); }));

    // Weak, so that the test does not itself keep alive the engine whose end it waits for.
    std::weak_ptr<AgentEngine> first = app->engine();
    w().btn_leave()->click();
    // Straight after the click the label reads "未连接"; "连接断开" follows later, which is why that one
    // is waited for.
    EXPECT_EQ(w().lbl_conn()->text(), QStringLiteral("未连接"));
    EXPECT_EQ(w().btn_ready()->text(), QStringLiteral("我已就绪")) << "a new engine starts not ready";
    EXPECT_FALSE(app->ready());
    EXPECT_EQ(last_entry(), QStringLiteral("已断开连接"));
    ASSERT_TRUE(wait_for([&] { return w().lbl_conn()->text() == QStringLiteral("连接断开"); }));
    EXPECT_TRUE(engine_ended(first));

    // A second join: the run log mentions the missing key presses once per run only.
    w().btn_join()->click();
    // The second join needs no new input: the fields, the password included, still hold what was
    // typed.
    ASSERT_TRUE(wait_for([&] { return w().lbl_conn()->text() == QStringLiteral("已连接"); }));
    std::weak_ptr<AgentEngine> second = app->engine();
    const QStringList lines = log_lines();
    // Two joins in one run: the warning about the keys appears once, the line about joining twice.
    EXPECT_EQ(lines.filter(QStringLiteral("本系统无法注入按键（不支持的操作系统: freebsd），指令到点时不会按下空格")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("正在通过「") + address + QStringLiteral("」加入房间 AB12CD ...")).size(), 2);

    // Closing while joined leaves the room and ends the run.
    QPointer<MainWindow> window = app->window();
    w().close();
    EXPECT_TRUE(wait_for([&] { return window.isNull(); }));
    EXPECT_TRUE(wait_for([&] { return server.open_connections() == 0; })) << "the engine left the room";
    // The application goes only after the window and the connection have gone; then nothing may
    // still own the second engine.
    app.reset();
    EXPECT_TRUE(engine_ended(second));
    const std::string log = home.read_log();
    EXPECT_NE(log.find("WARNING 按键注入不可用: 不支持的操作系统: freebsd"), std::string::npos);
    EXPECT_NE(log.find("INFO  用户关闭窗口，退出"), std::string::npos);
    // The password was typed with spaces around it, and this search finds it with or without them.
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
    EXPECT_EQ(settings.find("s3cret"), std::string::npos);
}

namespace {

// Runs a room server that also serves releases from a temporary folder. A test publishes first,
// then calls start_checking, which opens the window and presses the check button; from there on it
// waits for what the window shows.
class UpdateEndToEnd : public WindowTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(published.isValid());
        RoomServer::Options o;
        // The server gets the path of the folder while it is still empty; publish fills it
        // afterwards.
        o.updates_dir = std::filesystem::path(published.path().toStdString());
        server = std::make_unique<RoomServer>(o);
    }
    void start_checking(GuiDeps deps = {}) {
        // Shortens the polling so the tests do not wait long. Other settings made by the caller,
        // such as the platform key, are kept.
        deps.session.updater.timings.window_poll_s = 0.05;
        start(std::move(deps));
        w().show();
        // Room and nickname stay empty: checking for updates needs the server address but no
        // joined room.
        fill(QStringLiteral("自定义"), QString::fromStdString(server->http_url()), QString(), QString());
        w().btn_check_update()->click();
        EXPECT_EQ(last_entry(), QStringLiteral("正在检查更新…"));
    }
    void publish(const std::string& key) {
        // Version 1.2.0 is above the running 1.1.1, so it counts as newer. The spaces and the line
        // break around the notes must be gone when they are shown.
        publish_release(std::filesystem::path(published.path().toStdString()), "1.2.0", key,
                        "pkg-1.2.0.bin", "package-bytes", "  修复若干问题\n");
    }
    QString line() { return w().lbl_update()->text(); }

    // Declared before the server, so the folder is removed only after the server has been
    // destroyed.
    QTemporaryDir published;
    std::unique_ptr<RoomServer> server;
};

}  // namespace

TEST_F(UpdateEndToEnd, ACheckFindsANewerVersionThatHasNoPackageForThisSystem) {
    // The package is for another platform than the one the test runs on: the newer version is
    // found, but there is nothing to download.
    publish("windows-x64");
    start_checking();
    const QString message = QStringLiteral("发现新版本 v1.2.0，但当前平台没有自动更新包，请手动下载安装");
    ASSERT_TRUE(wait_for([&] { return boxes->texts().contains(message); }));
    EXPECT_EQ(boxes->shown.back().kind, BoxKind::Warning);
    EXPECT_EQ(last_entry(), QStringLiteral("更新提示：") + message);
    // The version line stays at the running version, since there is nothing to click for.
    EXPECT_EQ(line(), QStringLiteral("当前版本 v1.1.1"));
    EXPECT_TRUE(w().btn_check_update()->isEnabled());
}

// As a Windows agent would check: the package is downloaded and offered; the installation is
// accepted, and here, with no installer, fails and leaves the package ready for a retry.
TEST_F(UpdateEndToEnd, AFoundPackageIsDownloadedOfferedAndKeptReadyWhenItsInstallationFails) {
    publish("windows-x64");
    GuiDeps deps;
    // Makes the updater look for the Windows package, so the download takes place on this system
    // too.
    deps.session.updater.platform_key = "windows-x64";
    start_checking(std::move(deps));
    ASSERT_TRUE(wait_for([&] { return line() == QStringLiteral("发现新版本 v1.2.0（已下载，点击更新）"); }));
    EXPECT_EQ(text_colour(w().lbl_update()), "#1a9e55");
    EXPECT_FALSE(w().update_progress_shown());
    EXPECT_EQ(last_entry(), QStringLiteral("新版本 v1.2.0 已下载完成，点击版本行可更新"));
    // A finished download opens no box by itself; the question comes only after a click on the
    // version line.
    EXPECT_TRUE(boxes->shown.empty());

    QTest::mouseClick(w().lbl_update(), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 1u) << "not connected: one question";
    EXPECT_TRUE(boxes->shown[0].text.startsWith(QStringLiteral("即将更新到 v1.2.0 并自动重启程序。\n\n更新内容：\n修复若干问题\n\n")));
    // Both buttons are locked and no update is on offer while the installation runs, so no second
    // one can be started beside it.
    EXPECT_FALSE(w().btn_check_update()->isEnabled());
    EXPECT_FALSE(w().btn_rollback()->isEnabled());
    EXPECT_EQ(app->update_ready(), std::nullopt);

    const QString refused = QStringLiteral("当前系统不支持应用内更新，请手动下载");
    // The failure arrives after the click has returned, so it is waited for.
    ASSERT_TRUE(wait_for([&] { return boxes->texts().contains(refused); }));
    // The package was kept: the line now offers a retry and does not ask for a new download.
    EXPECT_EQ(line(), QStringLiteral("发现新版本 v1.2.0（已下载，点击重试更新）"));
    EXPECT_TRUE(w().btn_check_update()->isEnabled());
    EXPECT_FALSE(w().btn_rollback()->isEnabled()) << "no previous installation here";

    // The same package is offered again.
    boxes->shown.clear();
    // Declines this time, so the test ends without another installation being started.
    boxes->answer = false;
    QTest::mouseClick(w().lbl_update(), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_TRUE(boxes->shown[0].text.startsWith(QStringLiteral("即将更新到 v1.2.0 ")));
}
