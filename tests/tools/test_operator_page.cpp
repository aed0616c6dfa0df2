// The operator's page in a real headless browser against the room server with two probes
// joined: it sees both, fires play from its button with the lead it was given, and shows both
// receipts with the server's deviations in the commands table and in the plot.
#include <gtest/gtest.h>

#include "tools/operator_rig.h"
#include "tools/webdriver.h"

using namespace velanto;
using namespace velanto::fixture;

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
