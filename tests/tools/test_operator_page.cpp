// The operator's page in a real headless browser against the room server with two probes
// joined: it sees both, fires play from its button with the lead it was given, and shows both
// receipts with the server's deviations in the commands table and in the plot. Beside a real
// agent, one that sends values crafted against the page neither freezes it nor runs anything.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QWebSocket>

#include "agent/protocol.h"
#include "roomserver/operator/spread.h"
#include "roomserver/roomserver_text.h"
#include "tools/operator_rig.h"
#include "tools/webdriver.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

TEST(OperatorPage, SeesTwoAgentsFiresPlayAndShowsBothDeviationsInTableAndPlot) {
    SKIP_WITHOUT_TOOLS();
    OperatorRig rig;
    rig.join("台左");
    rig.join("台右");
    WebDriver browser;
    ASSERT_EQ(browser.error(), "");

    browser.go(rig.url("/"));
    ASSERT_TRUE(
        browser.wait_until("return document.querySelector('#feed').classList.contains('on') &&"
                           "       document.querySelectorAll('#agents tbody tr').length === 2;"));
    EXPECT_EQ(browser.run("return [...document.querySelectorAll('#agents tbody tr')]"
                          "  .map(r => r.dataset.nickname + ' ' + r.cells[3].textContent).sort();"),
              Json({"台右 就绪", "台左 就绪"}));

    browser.type("#lead", "800");
    browser.click("button[data-command=play]");
    ASSERT_TRUE(browser.wait_until(
        "return document.querySelectorAll('#commands .receipt[data-deviation]').length === 2 &&"
        "       document.querySelectorAll('#plot circle').length === 2;"));

    const auto commands = rig.server().commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_NEAR(commands[0].at - commands[0].sent_ms, 800, 1) << "the lead typed on the page";
    ASSERT_EQ(commands[0].receipts.size(), 2u);
    const Json table = browser.run(
        "return Object.fromEntries([...document.querySelectorAll('#commands .receipt')]"
        "  .map(e => [e.dataset.agent, [Number(e.dataset.deviation), "
        "e.querySelector('.dev').textContent]]));");
    const Json plot = browser.run(
        "return Object.fromEntries([...document.querySelectorAll('#plot circle')]"
        "  .map(c => [c.dataset.agent, Number(c.dataset.deviation)]));");
    const Json spread = browser.run(
        "return [...document.querySelectorAll('#agents td.spread')].map(td => td.textContent);");
    for (const auto& r : commands[0].receipts) {
        ASSERT_TRUE(r.deviation_ms.has_value()) << r.agent;
        EXPECT_DOUBLE_EQ(table[r.agent][0].get<double>(), *r.deviation_ms) << r.agent;
        // Shown to a tenth of a millisecond.
        const std::string shown = table[r.agent][1];
        EXPECT_TRUE(shown.ends_with(" ms")) << shown;
        EXPECT_NEAR(std::stod(shown), *r.deviation_ms, 0.05 + 1e-9) << shown;
        EXPECT_DOUBLE_EQ(plot[r.agent].get<double>(), *r.deviation_ms) << r.agent;
    }
    for (const auto& text : spread)
        EXPECT_NE(text.get<std::string>().find(" / "), std::string::npos) << spread.dump();
}

namespace {

// An agent speaking the wire by hand, with values crafted against the page: its nickname is
// markup, its clock quality names a member every object inherits, and it answers each command
// with a receipt a few milliseconds after the real agent's moment.
class CraftedAgent {
  public:
    explicit CraftedAgent(const roomserver::RoomServer& server) {
        QObject::connect(&ws_, &QWebSocket::textMessageReceived, [this](const QString& text) {
            const Json msg = Json::parse(text.toStdString(), nullptr, false);
            if (!msg.is_object()) return;
            if (msg.value("type", "") == AGENT_JOINED) joined_ = true;
            if (msg.value("type", "") == CMD_EXEC)
                send({{"type", CMD_RECEIPT}, {"command_id", msg["command_id"]}, {"status", "toString"},
                      {"detail", "<b>x</b>"}, {"fired_at", msg["at"].get<double>() + 3}});
        });
        ws_.open(QUrl(QString::fromStdString("ws" + server.http_url().substr(4) + "/ws")));
    }
    bool join() {
        if (!OperatorRig::wait([&] { QCoreApplication::processEvents(); return ws_.state() == QAbstractSocket::ConnectedState; }, 10))
            return false;
        send({{"type", AGENT_JOIN}, {"proto", PROTO_VERSION}, {"room_code", OperatorRig::ROOM},
              {"nickname", NICKNAME}, {"build_version", "__proto__"}, {"compensation_ms", 0}});
        return OperatorRig::wait([&] { QCoreApplication::processEvents(); return joined_; }, 10);
    }
    void heartbeat(const std::string& quality) {
        send({{"type", AGENT_HEARTBEAT}, {"ready", true}, {"clock_quality", quality},
              {"clock_offset_ms", 0.5}, {"clock_rtt_ms", 1.5}, {"pending_command", "constructor"}});
    }
    static constexpr char NICKNAME[] = "<img src=x onerror=\"window.pwned=1\">";

  private:
    void send(const Json& msg) { ws_.sendTextMessage(QString::fromStdString(msg.dump())); }
    QWebSocket ws_;
    bool joined_ = false;
};

}  // namespace

TEST(OperatorPage, CraftedValuesShowAsTextAndThePageKeepsUpdatingWithTheSpreadOfEachCue) {
    SKIP_WITHOUT_TOOLS();
    OperatorRig rig;
    rig.join("real");
    CraftedAgent crafted(rig.server());
    ASSERT_TRUE(crafted.join());
    WebDriver browser;
    ASSERT_EQ(browser.error(), "");
    browser.go(rig.url("/"));
    ASSERT_TRUE(browser.wait_until("return document.querySelectorAll('#agents tbody tr').length === 2;"));

    const char* qualities[] = {"constructor", "__proto__", "toString", "hasOwnProperty"};
    for (const char* quality : qualities) {
        crafted.heartbeat(quality);
        const std::string shown = std::string("return [...document.querySelectorAll('#agents td.quality')]"
                                              ".some(td => td.textContent === '") + quality + "');";
        EXPECT_TRUE(browser.wait_until(shown)) << quality << " never shown as itself";
    }
    // The markup is a nickname, not an element; no row broke.
    EXPECT_EQ(browser.run("return [window.pwned === undefined, document.querySelectorAll('#agents img, #commands img').length,"
                          " document.querySelectorAll('tr.broken').length];"),
              Json({true, 0, 0}));
    EXPECT_TRUE(browser.wait_until(std::string("return [...document.querySelectorAll('#agents tbody tr')]"
                                               ".some(r => r.cells[0].textContent === '") + "<img src=x onerror=\"window.pwned=1\">" + "');"));

    // Still live: a cue fired now appears with both receipts and the spread between them.
    const auto sent = rig.server().command_all("play", 600);
    ASSERT_TRUE(browser.wait_until("return document.querySelectorAll('#commands .receipt').length === 2 &&"
                                   "       document.querySelector('#commands td.cmd-spread').textContent !== '–';"));
    std::optional<double> spread;
    for (const auto& c : rig.server().commands())
        if (c.id == sent.id) spread = fired_spread(c);
    ASSERT_TRUE(spread.has_value());
    EXPECT_EQ(browser.run("return document.querySelector('#commands td.cmd-spread').textContent;"),
              Json(detail::fixed_text(*spread, 0) + " ms"));
    EXPECT_EQ(browser.run("return Number(document.querySelector('#spread-summary').dataset.p50);"), Json(*spread));
    // fired_at is whole milliseconds: the page says so, in Chinese.
    EXPECT_NE(browser.run("return document.querySelector('#whole-ms').textContent;").get<std::string>().find("整毫秒"),
              std::string::npos);
    // Each agent's clock over time as a small line, once a few states came.
    EXPECT_TRUE(browser.wait_until(
        "return !!document.querySelector('#agents tr[data-nickname=\"real\"] svg.spark polyline[data-series=offset]');"));
}
