// The update row: the line, the progress bar and the buttons driven by the updater's events,
// the confirmation dialogs, the refusals during a show, the server address that update threads
// read, and an event pump that keeps running while a box is open.
#include "gui_fixture.h"

#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include <atomic>
#include <set>
#include <thread>

#include "agent/session/server_presets.h"
#include "agent/updater/install/system_installer.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"
#include "gui/controls/ready_button.h"
#include "gui/style/constants.h"
#include "gui/style/theme.h"
#include "roomserver/roomserver.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

// Drives one window with updater events and reads back what the user would see. The helpers read
// the window or the app afresh on each call, so a test can compare before and after without
// keeping copies.
class UpdateTest : public WindowTest {
protected:
    QString line() { return w().lbl_update()->text(); }
    QString line_colour() { return text_colour(w().lbl_update()); }
    // -1 while the bar is hidden.
    int bar() { return w().update_progress_shown() ? w().prg_update()->value() : -1; }
    // Nothing ready reads as an empty string, so a table row can state that case as "".
    QString ready_version() {
        return app->update_ready() ? QString::fromStdString(app->update_ready()->version) : QString();
    }
    // The room AB12CD must already have been added to the server. A failed ASSERT here leaves only
    // this helper, not the calling test, which would go on without a connection.
    void join(RoomServer& server) {
        fill(QStringLiteral("自定义"), QString::fromStdString(server.http_url()), QStringLiteral("AB12CD"),
             QStringLiteral("左"));
        w().btn_join()->click();
        ASSERT_TRUE(wait_for([&] { return app->engine() && app->engine()->connected(); }));
    }
    // Builds only the event that tells the window about a package. The updater itself never
    // downloaded one, and the installation test relies on that to get its refusal.
    UpdateDownloaded downloaded(const char* version, const char* notes) {
        return {13, {version, notes, "/x/pkg", std::nullopt, ""}};
    }
};

}  // namespace

// One window goes through all the rows, so each row starts from the state the previous one left.
// Moving or removing a row changes what the later ones must expect.
TEST_F(UpdateTest, TheLineBarAndRunLogFollowTheUpdatersEvents) {
    start();
    EXPECT_EQ(line(), QStringLiteral("当前版本 v1.1.1"));
    EXPECT_EQ(line_colour(), "#8a93a6");
    EXPECT_EQ(w().lbl_update()->font().pointSize(), 10);
    EXPECT_EQ(w().lbl_update()->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_TRUE(w().btn_check_update()->isEnabled());
    EXPECT_FALSE(w().btn_rollback()->isEnabled()) << "no previous installation here";
    EXPECT_EQ(bar(), -1);

    const QString idle = QStringLiteral("当前版本 v1.1.1");
    const QString ready = QStringLiteral("发现新版本 v1.2.0（已下载，点击更新）");
    // One event and the complete visible result after it. Every field is checked for every row, so
    // a row also proves what its event must leave alone.
    struct Step {
        UpdateEvent event;
        QString line;
        const char* colour;
        int bar;
        const char* ready;      // version of what can be installed; "" none
        const char* log;        // run-log line added; nullptr none
        const char* box;        // box shown (never waiting for an answer); nullptr none
    };
    // The percentage in the text is shown as it came, while the bar is held to 0..100: 150 gives
    // "150%" and a full bar, -5 gives "-5%" and an empty one. The ready version outlives failures,
    // checks and applying: 1.2.0 stays until a failure brings 1.3.0 with it, and the rollback row
    // for 1.0.0 keeps 1.3.0. Only the download of 1.5.0 empties it.
    const Step steps[] = {
        // A freeze warning: on the line while nothing is ready, always in the run log.
        {UpdateStale{0, 40, "签名旧"}, QStringLiteral("当前版本 v1.1.1（更新清单的签名已有 40 天未更新）"), "#d98a00", -1, "", "更新提示：签名旧", nullptr},
        {UpdateAvailable{"1.2.0", "", true}, QStringLiteral("发现新版本 v1.2.0（等待演出空闲后下载）"), "#d98a00", -1, "", nullptr, nullptr},
        {UpdateAvailable{"1.2.0", "", false}, QStringLiteral("发现新版本 v1.2.0（正在下载…）"), "#d98a00", 0, "", nullptr, nullptr},
        {UpdateProgress{"1.2.0", 42}, QStringLiteral("正在下载 v1.2.0 … 42%"), "#d98a00", 42, "", nullptr, nullptr},
        {UpdateProgress{"1.2.0", 150}, QStringLiteral("正在下载 v1.2.0 … 150%"), "#d98a00", 100, "", nullptr, nullptr},
        {UpdateProgress{"1.2.0", -5}, QStringLiteral("正在下载 v1.2.0 … -5%"), "#d98a00", 0, "", nullptr, nullptr},
        // A failed periodic download with nothing ready: back to idle, a run-log line, no box.
        {UpdateFailed{false, "下载超时"}, idle, "#8a93a6", -1, "", "更新提示：下载超时", nullptr},
        {downloaded("1.2.0", "修复"), ready, "#1a9e55", -1, "1.2.0", "新版本 v1.2.0 已下载完成，点击版本行可更新", nullptr},
        // With a package ready a failed check leaves the line alone.
        {UpdateFailed{true, "更新检查异常: 连接被拒绝"}, ready, "#1a9e55", -1, "1.2.0", "更新提示：更新检查异常: 连接被拒绝", "更新检查异常: 连接被拒绝"},
        {UpdateNone{true, ""}, ready, "#1a9e55", -1, "1.2.0", nullptr,
         "当前已是最新版本 v1.1.1"},
        {UpdateNone{true, "另有一个更新/回退任务正在进行中，请稍候"}, ready,
         "#1a9e55", -1, "1.2.0", nullptr, "另有一个更新/回退任务正在进行中，请稍候"},
        {UpdateNone{false, "x"}, ready, "#1a9e55", -1, "1.2.0", nullptr, nullptr},
        {UpdateStale{0, 40, "签名旧"}, ready, "#1a9e55", -1, "1.2.0", "更新提示：签名旧", nullptr},
        {UpdateApplying{"1.2.0"}, QStringLiteral("正在更新到 v1.2.0，程序即将重启…"), "#b02a2a", -1, "1.2.0", nullptr, nullptr},
        {UpdateFailed{true, "", std::nullopt, UpdateReady{"1.3.0", "", "/x", std::nullopt, ""}}, QStringLiteral("发现新版本 v1.3.0（已下载，点击重试更新）"), "#1a9e55", -1, "1.3.0", nullptr, "更新失败"},
        {UpdateApplying{"1.0.0", true}, QStringLiteral("正在回退到 v1.0.0，程序即将重启…"), "#b02a2a", -1, "1.3.0", nullptr, nullptr},
        // A package found already downloaded goes straight to ready.
        {UpdateAvailable{"1.4.0", "", false, UpdateReady{"1.4.0", "", "/y", std::nullopt, ""}}, QStringLiteral("发现新版本 v1.4.0（已下载，点击更新）"), "#1a9e55", -1, "1.4.0", nullptr, nullptr},
        // A download starting forgets what was ready.
        {UpdateAvailable{"1.5.0", "", false}, QStringLiteral("发现新版本 v1.5.0（正在下载…）"), "#d98a00", 0, "", nullptr, nullptr},
    };
    for (const Step& s : steps) {
        // Names the failing row by its event, since the checks below are the same lines for every
        // row.
        SCOPED_TRACE(to_json(s.event).dump());
        // The log and the boxes grow over the whole table, so each row is judged by the difference
        // from these counts. This also catches an extra line or box where the row expects none.
        const auto lines = log_lines().size();
        const auto shown = boxes->shown.size();
        deliver({s.event});
        EXPECT_EQ(line(), s.line);
        EXPECT_EQ(line_colour(), s.colour);
        EXPECT_EQ(bar(), s.bar);
        EXPECT_EQ(ready_version(), QString::fromUtf8(s.ready));
        if (s.log) {
            EXPECT_EQ(last_entry(), QString::fromUtf8(s.log));
        }
        EXPECT_EQ(log_lines().size(), lines + (s.log ? 1 : 0));
        // Must be an ASSERT: back() below needs at least one box, and after a wrong count the
        // later rows would only repeat the failure.
        ASSERT_EQ(boxes->shown.size(), shown + (s.box ? 1 : 0));
        if (s.box) {
            EXPECT_EQ(boxes->shown.back().text, QString::fromUtf8(s.box));
            // Having nothing to install is information, while a failure is a warning. Of the rows
            // with a box, only the UpdateNone ones take the first branch.
            EXPECT_EQ(boxes->shown.back().kind,
                      std::holds_alternative<UpdateNone>(s.event) ? BoxKind::Information : BoxKind::Warning);
        }
    }
    EXPECT_EQ(boxes->notified, int(boxes->shown.size())) << "no box of the pump waits for an answer";
    EXPECT_TRUE(w().btn_check_update()->isEnabled());
}

// A pushed manifest is not a check the user asked for, so a result without news must stay out of
// the window: no change of the line and no box.
TEST_F(UpdateTest, APushedManifestGoesToTheUpdaterAndTheWindowWaitsForItsAnswer) {
    start();
    // 1.0.0 is below the running 1.1.1, so the comparison finds nothing to offer.
    Json older = {{"schema", 1}, {"version", "1.0.0"}};
    older["assets"]["windows-x64"] = {{"asset", "a.bin"}, {"sha256", std::string(64, 'a')}, {"size", 1}};
    deliver({UpdatePushed{older}});
    EXPECT_EQ(line(), QStringLiteral("当前版本 v1.1.1"));
    // The updater answers later than deliver() returns, so its log entry is polled for. Without
    // this wait the check for no boxes could pass before anything had been compared.
    EXPECT_TRUE(wait_for([&] { return home.read_log().find("（清单 v1.0.0）") != std::string::npos; }))
        << "the updater compared the pushed manifest\n" << home.read_log();
    EXPECT_TRUE(boxes->shown.empty());
}

TEST_F(UpdateTest, TheInstallationIsConfirmedOnceWhenNotConnectedAndTwiceWhenConnected) {
    RoomServer server;
    server.add_room("AB12CD", {});
    start();
    w().show();
    // Nothing ready: a click on the line does nothing.
    QTest::mouseClick(w().lbl_update(), Qt::LeftButton);
    EXPECT_TRUE(boxes->shown.empty());

    // Notes made only of white space count as no notes, so the question must show its placeholder
    // text instead of a blank section.
    deliver({downloaded("1.2.0", " \n\t ")});
    // %1 takes the connection and command state, the one part of this question that differs
    // between the cases below.
    const QString first_question = QStringLiteral(
        "即将更新到 v1.2.0 并自动重启程序。\n\n更新内容：\n（本次发布未提供更新说明）\n\n"
        "更新会断开当前房间连接并重启程序，重启后需重新加入房间。\n%1。\n\n确定现在更新吗？");
    const QString second_question =
        QStringLiteral("再次确认：当前仍在房间连接中，\n更新将立即断开连接并重启程序。\n\n确要继续吗？");

    // Disconnected, a command still counting down: one question; "no" changes nothing.
    deliver({CommandScheduled{"c1", "play", nullptr, now_ms() + 60000, 60000, 0, 0}});
    // The command delivered above is due in 60 seconds, so it is still pending when the question
    // is built. While disconnected, a pending command is mentioned but does not block the update.
    boxes->answer = false;
    QTest::mouseClick(w().lbl_update(), Qt::RightButton);
    EXPECT_TRUE(boxes->shown.empty()) << "only the left button";
    QTest::mouseClick(w().lbl_update(), Qt::LeftButton);
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, BoxKind::YesNo);
    EXPECT_EQ(boxes->shown[0].text, first_question.arg(QStringLiteral("当前未连接，有待触发指令")));

    // Connected, not ready: two questions, and "no" to either stops.
    join(server);
    // no_at is the index of the question answered "no": 0 refuses the first, 1 accepts the first
    // and refuses the second.
    for (int no_at : {0, 1}) {
        boxes->shown.clear();
        int asked = 0;
        // With no_at 1 the first call compares 0 with 1 and says yes, the second compares 1 with 1
        // and says no, giving two boxes. The lambda refers to variables of this loop pass, so it
        // must be replaced or cleared before a box opens after the loop.
        boxes->answer_with = [&](const MessageBox&) { return asked++ != no_at; };
        QTest::mouseClick(w().lbl_update(), Qt::LeftButton);
        ASSERT_EQ(boxes->shown.size(), size_t(no_at + 1));
        // The text now says that no command is pending: the one scheduled before joining no longer
        // counts once the room is joined.
        EXPECT_EQ(boxes->shown[0].text, first_question.arg(QStringLiteral("当前仍在房间连接中，无待触发指令")));
        if (no_at == 1) {
            EXPECT_EQ(boxes->shown[1].text, second_question);
        }
        EXPECT_EQ(line(), QStringLiteral("发现新版本 v1.2.0（已下载，点击更新）"));
        EXPECT_TRUE(w().btn_check_update()->isEnabled());
        EXPECT_EQ(ready_version(), QStringLiteral("1.2.0"));
    }
    // The log line is written only after the last "yes", so neither refused round may have left
    // one.
    EXPECT_FALSE(log_lines().filter(QStringLiteral("开始更新到")).size());

    // Both "yes": the updater has no package of its own, refuses and says why; nothing else.
    boxes->shown.clear();
    // Drops the lambda with its references to ended loop variables, and lets the fixed answer
    // below apply again.
    boxes->answer_with = nullptr;
    boxes->answer = true;
    QTest::mouseClick(w().lbl_update(), Qt::LeftButton);
    EXPECT_EQ(boxes->shown.size(), 2u);
    EXPECT_EQ(last_entry(), QStringLiteral("开始更新到 v1.2.0 …"));
    // The refusal comes back from the updater after the click has returned, so it is waited for.
    // The line and the ready version must then be as before, so that the user can try again.
    ASSERT_TRUE(wait_for([&] { return boxes->texts().contains(QStringLiteral("没有已下载的更新包，请先检查更新")); }));
    EXPECT_EQ(line(), QStringLiteral("发现新版本 v1.2.0（已下载，点击更新）"));
    EXPECT_EQ(ready_version(), QStringLiteral("1.2.0"));

    // Ready for the show: refused before any question.
    w().btn_ready()->invoke();
    boxes->shown.clear();
    QTest::mouseClick(w().lbl_update(), Qt::LeftButton);
    // A single warning means the show check comes before both questions. Here connected and ready
    // together are enough to refuse, with no command pending.
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, BoxKind::Warning);
    EXPECT_EQ(boxes->shown[0].text,
              QStringLiteral("当前正在演出（已连接且已就绪或有待触发指令），\n为避免影响演出，暂不能更新。\n\n"
                             "请先取消就绪并等待指令执行完，或断开连接后再试。"));
}

// An installation with a previous version whose rollback step fails.
struct FailingRollback final : SystemInstaller {
    // Set before start(), so that the rollback button is already enabled when the window first
    // appears.
    std::filesystem::path previous;
    // No test using this installer should get here. If one does, the error text shows up in a box
    // instead of anything being installed.
    void install(const RestartSteps&, const InstallRequest&) override {
        throw UpdateError("此测试不安装");
    }
    // The text of this error is what the test later looks for in the box and in the run log.
    void roll_back() override { throw UpdateError("回退步骤失败（测试）"); }
    // The optional holds a value even if the path is empty, so this installer always reports a
    // previous version.
    std::optional<std::filesystem::path> previous_installation() const override { return previous; }
    void clean_leftovers() override {}
};

TEST_F(UpdateTest, TheRollbackAsksOnceLeavesTheRoomAndReenablesTheButtonsWhenItFails) {
    QTemporaryDir install;
    const auto exe = std::filesystem::path(install.path().toStdString()) / "agent.exe";
    // Opening for writing creates the empty files, and each temporary QFile closes its own at the
    // end of the statement.
    for (const auto& p : {exe, std::filesystem::path(exe.string() + ".old")}) QFile(QString::fromStdString(p.string())).open(QIODevice::WriteOnly);

    // Without a previous installation the button is disabled and says so when pressed anyway.
    start();
    EXPECT_FALSE(w().btn_rollback()->isEnabled());
    // click() does nothing on a disabled button, so the signal is raised directly to reach the
    // handler's own check.
    QMetaObject::invokeMethod(w().btn_rollback(), "clicked");
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, BoxKind::Information);
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("没有可回退的上一版本"));
    // The first app goes before the second is started with another installer.
    app.reset();

    RoomServer server;
    server.add_room("AB12CD", {});
    auto installer = std::make_shared<FailingRollback>();
    installer->previous = exe.string() + ".old";
    GuiDeps deps;
    deps.session.updater.installer = installer;
    boxes->shown.clear();
    start(std::move(deps));
    w().show();
    EXPECT_TRUE(w().btn_rollback()->isEnabled());
    join(server);

    w().btn_ready()->invoke();
    w().btn_rollback()->click();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].text,
              QStringLiteral("当前正在演出（已连接且已就绪或有待触发指令），\n为避免影响演出，暂不能回退。\n\n"
                             "请先取消就绪并等待指令执行完，或断开连接后再试。"));
    // Pressing the ready button a second time takes the readiness back. Otherwise the next click
    // would be refused again and no question asked.
    w().btn_ready()->invoke();

    boxes->shown.clear();
    boxes->answer = false;
    w().btn_rollback()->click();
    ASSERT_EQ(boxes->shown.size(), 1u) << "one question, connected or not";
    EXPECT_EQ(boxes->shown[0].kind, BoxKind::YesNo);
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("回退到上一版本将替换当前程序并自动重启。\n"
                                                   "回退会断开当前房间连接，重启后需重新加入房间。\n\n确定回退吗？"));
    EXPECT_TRUE(w().btn_rollback()->isEnabled());

    boxes->answer = true;
    w().btn_rollback()->click();
    // Checked without waiting: the log line, the disabled buttons and the red line must be there
    // as soon as the click returns, before the rollback has reported anything.
    EXPECT_EQ(last_entry(), QStringLiteral("开始回退到上一版本 …"));
    EXPECT_FALSE(w().btn_check_update()->isEnabled());
    EXPECT_FALSE(w().btn_rollback()->isEnabled());
    EXPECT_EQ(line(), QStringLiteral("正在回退到上一版本，程序即将重启…"));
    EXPECT_EQ(line_colour(), "#b02a2a");
    ASSERT_TRUE(wait_for([&] { return boxes->texts().contains(QStringLiteral("回退步骤失败（测试）")); }));
    // The server notices the closed connection in its own time, hence the wait. The room is left
    // although the rollback itself failed.
    EXPECT_TRUE(wait_for([&] { return server.open_connections() == 0; })) << "the last work before a restart left the room";
    EXPECT_TRUE(w().btn_check_update()->isEnabled());
    EXPECT_TRUE(w().btn_rollback()->isEnabled());
    EXPECT_EQ(line(), QStringLiteral("当前版本 v1.1.1"));
    EXPECT_EQ(last_entry(), QStringLiteral("更新提示：回退步骤失败（测试）"));
}

// The reader thread asks for the address while the window keeps changing it. What it sees must be
// a whole, trimmed address or an empty one, never a mixture.
TEST_F(UpdateTest, UpdateThreadsReadTheServerChoiceAsTheWindowShowsIt) {
    start();
    const std::string preset = preset_address(DEFAULT_PRESET);
    std::atomic<bool> done{false};
    // Written only by the reader and read here only after join(), so it needs no lock. The flag is
    // read while it is being set and therefore has to be atomic.
    std::set<std::string> seen;
    // Use no ASSERT between here and join(): returning early would destroy a running std::thread,
    // which ends the whole test program.
    std::thread reader([&] {
        while (!done) seen.insert(app->current_server_url());
    });
    for (int i = 0; i < 200; ++i) {
        w().cmb_server()->setCurrentText(QStringLiteral("自定义"));
        w().ent_server()->setText(QStringLiteral("  http://10.0.0.%1:9000 ").arg(i % 3));
        w().cmb_server()->setCurrentText(QString::fromUtf8(DEFAULT_PRESET));
    }
    w().cmb_server()->setCurrentText(QStringLiteral("自定义"));
    w().ent_server()->setText(QStringLiteral("   "));
    done = true;
    reader.join();
    // A custom address of spaces only reads as empty and does not fall back to the preset.
    EXPECT_EQ(app->current_server_url(), "");
    for (const auto& url : seen)
        EXPECT_TRUE(url == preset || url.empty() || url.rfind("http://10.0.0.", 0) == 0) << url;
    w().ent_server()->setText(QStringLiteral(" http://h:1 "));
    EXPECT_EQ(app->current_server_url(), "http://h:1");

    // An empty custom address ends a manual check with the updater's warning.
    w().ent_server()->setText(QString());
    w().btn_check_update()->click();
    EXPECT_EQ(last_entry(), QStringLiteral("正在检查更新…"));
    ASSERT_TRUE(wait_for([&] { return !boxes->shown.empty(); }));
    EXPECT_EQ(boxes->shown[0].kind, BoxKind::Warning);
    EXPECT_EQ(boxes->shown[0].text, QStringLiteral("尚未选择服务器线路，无法检查更新"));
}

// A box opened by an event handler must not stop the pump: the queue and the countdown go on
// while the user has not answered it.
TEST_F(UpdateTest, ThePumpKeepsRunningWhileABoxOfAHandlerIsOpen) {
    // The real message boxes replace the recording ones, because only a box that stays open can
    // show whether the pump is held up.
    GuiDeps deps;
    deps.boxes = std::make_shared<QtMessageBoxes>();
    start(std::move(deps));
    w().show();
    // put() only queues the event. The pump has to take it out by itself, which is what this test
    // is about.
    put(UpdateFailed{true, "更新检查异常: 测试"});
    QMessageBox* box = nullptr;
    ASSERT_TRUE(wait_for([&] {
        for (QWidget* top : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(top); b && b->isVisible()) box = b;
        return box != nullptr;
    }));
    EXPECT_EQ(box->text(), QStringLiteral("更新检查异常: 测试"));
    EXPECT_EQ(box->windowTitle(), QStringLiteral("弦汐 Velanto 被控端"));

    // Queued while the box is still unanswered: the connection label can change only if the pump
    // is running.
    put(Connecting{});
    EXPECT_TRUE(wait_for([&] { return w().lbl_conn()->text() == QStringLiteral("连接中…"); }));
    EXPECT_TRUE(box->isVisible());
    // The box is deleted after the answer, which would leave the raw pointer dangling. QPointer
    // turns null by itself, so it can be asked safely.
    QPointer<QMessageBox> open = box;
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(wait_for([&] { return open.isNull(); })) << "the box is freed once answered";
}
