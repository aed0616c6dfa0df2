// The window as assistive technology reads it through Qt's accessibility interfaces (the same
// tree the Linux accessibility bus and UI automation show): the ready button is a button named
// by its state whose press action toggles readiness as a click does, the form's fields are named
// by their labels, the status lines say what they are, and Tab walks the controls in order.
#include "gui_fixture.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QPushButton>

#include "agent/protocol.h"
#include "gui/controls/ready_button.h"
#include "gui/window/settings_dialog.h"
#include "gui/window/target_row.h"
#include "roomserver/roomserver.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

class NoKey : public KeyPresser {
public:
    void press(const KeyChord&) override {}
};

QString accessible_name(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->text(QAccessible::Name) : QStringLiteral("<no interface>");
}

// The label that names a field, as the "labelled by" relation gives it.
QString labelled_by(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    for (const auto& [label, relation] : iface->relations(QAccessible::Label)) return label->text(QAccessible::Name);
    return {};
}

}  // namespace

TEST_F(WindowTest, TheReadyButtonIsAButtonNamedByItsStateAndItsPressActionTogglesReadinessAsAClickDoes) {
    RoomServer server;
    server.add_room("AB12CD", {.name = "舞台", .password = ""});
    GuiDeps deps;
    deps.session.make_key_sender = [] { return std::make_shared<NoKey>(); };
    start(std::move(deps));
    fill(QStringLiteral("自定义"), QString::fromStdString(server.http_url()), QStringLiteral("AB12CD"),
         QStringLiteral("舞台左"));
    w().show();
    w().btn_join()->click();
    ASSERT_TRUE(wait_for([&] { return w().lbl_conn()->text() == QStringLiteral("已连接"); }));

    QAccessibleInterface* button = QAccessible::queryAccessibleInterface(w().btn_ready());
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->role(), QAccessible::Button);
    EXPECT_TRUE(button->state().focusable);
    EXPECT_EQ(button->text(QAccessible::Name), QStringLiteral("我已就绪"));
    QAccessibleActionInterface* actions = button->actionInterface();
    ASSERT_NE(actions, nullptr);
    ASSERT_TRUE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()));

    // Each toggle sends a heartbeat at once: the newest heartbeat carries the new state.
    const auto ready_heartbeats = [&](bool ready) {
        return server.wait_until([ready](const auto& rs, const auto&) {
            for (auto r = rs.rbegin(); r != rs.rend(); ++r)
                if (r->msg.value("type", "") == AGENT_HEARTBEAT) return r->msg.value("ready", !ready) == ready;
            return false;
        });
    };
    // Press action, click, press action: ready, not ready, ready, each told to the server.
    const struct {
        bool by_action;
        bool ready;
        const char* name;
        const char* base;
    } steps[] = {{true, true, "已就绪（点击取消）", "#8a93a6"},
                 {false, false, "我已就绪", "#1a9e55"},
                 {true, true, "已就绪（点击取消）", "#8a93a6"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.by_action ? "press action" : "click");
        if (step.by_action) actions->doAction(QAccessibleActionInterface::pressAction());
        else QTest::mouseClick(w().btn_ready(), Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return app->ready() == step.ready; }));
        EXPECT_EQ(button->text(QAccessible::Name), QString::fromUtf8(step.name));
        EXPECT_EQ(w().btn_ready()->base(), step.base);
        EXPECT_FALSE(w().btn_ready()->pressed()) << "the pressed look ends with the click";
        EXPECT_TRUE(ready_heartbeats(step.ready));
    }
    QTest::qWait(300);  // no second toggle trails the press action
    EXPECT_TRUE(app->ready());
}

TEST_F(WindowTest, FieldsAreNamedByTheirLabelsAndStatusLinesByWhatTheyShow) {
    start();
    w().cmb_server()->setCurrentText(QStringLiteral("自定义"));
    // A drop-down on Linux takes its entry as its name and its label through the relation.
    EXPECT_EQ(labelled_by(w().cmb_server()), QStringLiteral("服务器"));
    const std::pair<QWidget*, const char*> labelled[] = {
        {w().ent_server(), "地址"}, {w().ent_room(), "房间码"}, {w().ent_password(), "口令"},
        {w().ent_nickname(), "昵称"}, {w().spn_comp(), "补偿值(ms)："}};
    for (const auto& [widget, name] : labelled)
        EXPECT_EQ(labelled_by(widget), QString::fromUtf8(name)) << widget->metaObject()->className();
    const std::pair<QWidget*, const char*> named[] = {
        {w().ent_server(), "地址"},
        {w().ent_room(), "房间码"},
        {w().ent_password(), "口令"},
        {w().ent_nickname(), "昵称"},
        {w().spn_comp(), "补偿值(ms)："},
        {w().lbl_conn(), "连接状态：未连接"},
        {w().lbl_clock(), "时钟：未同步"},
        {w().lbl_comp(), "补偿值：0ms"},
        {w().lbl_foreground(), "目标程序：未设置（空格送往前台程序）"},
        {w().lbl_countdown(), "指令倒计时：—"},
    };
    for (const auto& [widget, name] : named)
        EXPECT_EQ(accessible_name(widget), QString::fromUtf8(name)) << widget->metaObject()->className();
    // Every text field, an editable drop-down's and a spin box's own included, has a name: a
    // screen reader reads the field itself, not only the box around it. The settings dialog's too.
    w().btn_settings()->click();
    ASSERT_NE(app->settings_dialog(), nullptr);
    EXPECT_EQ(accessible_name(app->settings_dialog()->actions()->osc_field(0)), QStringLiteral("播放 OSC 消息"));
    for (QLineEdit* field : w().findChildren<QLineEdit*>())
        EXPECT_FALSE(accessible_name(field).isEmpty())
            << field->objectName().toStdString() << " in " << field->parentWidget()->metaObject()->className();
    EXPECT_EQ(accessible_name(w().cmb_target()->lineEdit()), QStringLiteral("目标程序"));
    // The name follows what the line shows.
    deliver({Connected{"AB12CD", nullptr}});
    EXPECT_EQ(accessible_name(w().lbl_conn()), QStringLiteral("连接状态：已连接"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(w().lbl_conn())->role(), QAccessible::StaticText);
}

TEST_F(WindowTest, TabWalksTheControlsFromTopToBottom) {
    start();
    w().cmb_server()->setCurrentText(QStringLiteral("自定义"));
    w().show();
    w().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w().window()));
    w().cmb_server()->setFocus();
    const QList<QWidget*> expected{w().cmb_server(),   w().ent_server(),    w().ent_room(),   w().ent_password(),
                                   w().ent_nickname(), w().cmb_target(),    w().btn_join(),   w().btn_check_update(),
                                   w().btn_ready(),    w().spn_comp(),      w().btn_apply(),  w().txt_log(),
                                   w().chk_topmost(),  w().btn_settings(),   w().btn_panel(),  w().btn_open_log(),
                                   w().cmb_server()};
    QList<QWidget*> walked{QApplication::focusWidget()};
    for (int i = 1; i < expected.size(); ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        // A spin box's focus rests in its own text field.
        walked << (focus && qobject_cast<QAbstractSpinBox*>(focus->parentWidget()) ? focus->parentWidget() : focus);
    }
    for (int i = 0; i < expected.size(); ++i)
        EXPECT_EQ(walked[i], expected[i]) << i << " " << (walked[i] ? walked[i]->metaObject()->className() : "none");
}
