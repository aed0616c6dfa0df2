// The commands' actions in the window: read from the settings file (bad entries told once in the
// log, the file left as written), edited in the dialog with each field checked as typed, saved,
// and run at the next join: an OSC message reaches a real receiver on loopback, a MIDI message a
// receiver on a private JACK server.
#include <QPushButton>

#include "agent/protocol.h"
#include "agent/system/platform.h"
#include "gui/window/settings_dialog.h"
#include "gui_fixture.h"
#include "roomserver/roomserver.h"
#include "support/jack_rig.h"
#include "support/udp_receiver.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

constexpr std::size_t PLAY = 0, PAUSE = 1, TEST = 2;

}  // namespace

TEST_F(WindowTest, ActionsAreReadOnceEditedAsTypedAndRunAtTheNextJoin) {
    override_platform_id("freebsd");  // no key sender: a key action would fail, an OSC one goes
    struct Restore {
        ~Restore() { override_platform_id(std::nullopt); }
    } restore;
    const std::string written = R"({
  "actions": {
    "play": ["key:right", "key:nope"],
    "pause": ["osc://127.0.0.1:9/a", "key:a", "key:b"]
  }
})";
    home.write_config(written);
    start();
    const std::string log = home.read_log();
    const std::string told = "actions.play 中的动作已忽略: 未知的按键「nope」";
    EXPECT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find(told), log.rfind(told)) << "told once";
    EXPECT_EQ(Json::parse(home.read_config())["actions"], Json::parse(written)["actions"]) << "kept as written";

    w().show();
    w().btn_settings()->click();
    auto* dialog = w().findChild<ActionEditor*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->key_box(PLAY)->currentText(), QStringLiteral("right"));
    EXPECT_EQ(dialog->key_box(TEST)->currentText(), QStringLiteral("space"));  // no list: Space
    EXPECT_FALSE(dialog->key_box(PAUSE)->isEnabled()) << "a list of three is edited in the file";

    // Typed letter by letter: nothing is saved while the text is not an action.
    for (const QString& text : {QStringLiteral("ctrl+"), QStringLiteral("ctrl+f1"), QStringLiteral("ctrl+f13")})
        dialog->key_box(TEST)->setEditText(text);
    EXPECT_NE(dialog->problem().indexOf(QStringLiteral("未知的按键「f13」")), -1) << dialog->problem().toStdString();
    EXPECT_EQ(Json::parse(home.read_config())["actions"]["test"], Json::array({"key:ctrl+f1"}));
    dialog->key_box(TEST)->setEditText(QStringLiteral("ctrl+f12"));
    EXPECT_TRUE(dialog->problem().isEmpty());

    UdpReceiver cue_software;
    ASSERT_TRUE(cue_software.available());
    const QString osc = QStringLiteral("osc://127.0.0.1:%1/cue/go,s:第一幕").arg(cue_software.port());
    dialog->osc_field(PLAY)->setText(osc.left(12));  // "osc://127.0." : no port yet
    EXPECT_FALSE(dialog->problem().isEmpty());
    dialog->osc_field(PLAY)->setText(osc);
    dialog->key_box(PLAY)->setEditText(QString());
    EXPECT_TRUE(dialog->problem().isEmpty());
    const Json saved = Json::parse(home.read_config())["actions"];
    EXPECT_EQ(saved["play"], Json::array({osc.toStdString()}));
    EXPECT_EQ(saved["pause"], Json::parse(written)["actions"]["pause"]) << "untouched";
    EXPECT_EQ(saved["test"], Json::array({"key:ctrl+f12"}));

    RoomServer server;
    server.add_room("AB12CD", {.name = "舞台", .password = "pw"});
    fill(QStringLiteral("自定义"), QString::fromStdString(server.http_url()), QStringLiteral("AB12CD"), QStringLiteral("左"));
    w().ent_password()->setText(QStringLiteral("pw"));
    w().btn_join()->click();
    ASSERT_TRUE(wait_for([&] { return w().lbl_clock()->text().contains(QStringLiteral("（样本 20）")); }));
    server.exec_command("cmd-osc", CMD_PLAY, 100);
    EXPECT_EQ(cue_software.wait_datagram(10000),
              std::string("/cue/go\0,s\0\0", 12) + "第一幕" + std::string("\0\0\0", 3));
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[0].msg["status"], "ok");
    ASSERT_TRUE(wait_for([&] { return last_entry().startsWith(QStringLiteral("已触发")); }));
    EXPECT_TRUE(last_entry().endsWith(QStringLiteral("，动作 ") + osc)) << last_entry().toStdString();
}

TEST_F(WindowTest, AMidiMessageTypedInTheDialogGoesToItsPortAtTheNextJoin) {
    JackServer jack;
    if (jack.missing()) GTEST_SKIP() << jack.error();
    ASSERT_TRUE(jack.running()) << jack.error();
    MidiReceiver desk("desk");
    ASSERT_TRUE(desk.running());
    override_platform_id("freebsd");  // no key sender: the MIDI message alone makes the receipt
    struct Restore {
        ~Restore() { override_platform_id(std::nullopt); }
    } restore;
    start();
    w().show();
    w().btn_settings()->click();
    auto* dialog = w().findChild<ActionEditor*>();
    ASSERT_NE(dialog, nullptr);
    dialog->key_box(PLAY)->setEditText(QString());
    // A show control cue number is text: "1.5" is refused nowhere, "1,5" is.
    dialog->midi_field(PLAY)->setText(QStringLiteral("midi:desk/msc:1:lighting:go:1,5"));
    EXPECT_EQ(dialog->problem(), QStringLiteral("MSC 编号「1,5」无效：只能含数字和「.」（如 1.5）"));
    dialog->midi_field(PLAY)->setText(QStringLiteral("midi:Desk/msc:1:lighting:go:1.5:2"));
    EXPECT_TRUE(dialog->problem().isEmpty());
    EXPECT_EQ(Json::parse(home.read_config())["actions"]["play"], Json::array({"midi:Desk/msc:1:lighting:go:1.5:2"}));

    RoomServer server;
    server.add_room("AB12CD", {.name = "舞台", .password = "pw"});
    fill(QStringLiteral("自定义"), QString::fromStdString(server.http_url()), QStringLiteral("AB12CD"), QStringLiteral("左"));
    w().ent_password()->setText(QStringLiteral("pw"));
    w().btn_join()->click();
    ASSERT_TRUE(wait_for([&] { return w().lbl_clock()->text().contains(QStringLiteral("（样本 20）")); }));
    server.exec_command("cmd-msc", CMD_PLAY, 100);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[0].msg["status"], "ok");
    const auto arrived = desk.wait_for(1);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0].bytes,
              (std::vector<std::uint8_t>{0xf0, 0x7f, 0x01, 0x02, 0x01, 0x01, '1', '.', '5', 0x00, '2', 0xf7}));
}
