// The Linux key sender against a real X server (Xvfb): the press reaches a focused window as
// Space, down then up, never interleaved with another thread's press; the refusals a real
// server can show (no XTest, nobody listening, gone away) name the display.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "agent/keys/keysender.h"
#include "agent/keys/keysender_xtest.h"
#include "agent/system/platform.h"
#include "support/xvfb.h"

#ifndef VELANTO_X_KEY_RECORDER
#define VELANTO_X_KEY_RECORDER ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {

#define START_XVFB(name, ...)                                                  \
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers"; \
    Xvfb name{__VA_ARGS__};                                                    \
    if (!name.running()) GTEST_SKIP() << name.error()

std::shared_ptr<XTestKeyInjector> injector_on(const std::string& display) {
    return std::make_shared<XTestKeyInjector>([] { return load_xtest_api(); }, display);
}

}  // namespace

TEST(XTestKeySender, CheckPressesSpaceOnceInTheFocusedWindow) {
    START_XVFB(xvfb);
    KeyRecorder window(VELANTO_X_KEY_RECORDER, xvfb.display());
    ASSERT_TRUE(window.ready());
    const auto injector = injector_on(xvfb.display());
    EXPECT_NE(injector->space_keycode(), 0u);

    override_platform_id("linux");
    KeySender sender(false, injector);
    const KeyCheckResult result = sender.check();
    override_platform_id(std::nullopt);
    EXPECT_TRUE(result.passed);
    EXPECT_EQ(result.explanation, "按键注入自检通过");
    const auto events = window.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].press);
    EXPECT_FALSE(events[1].press);
    EXPECT_LE(events[0].at_ns, events[1].at_ns);
    EXPECT_EQ(window.wait_events(3, 300).size(), 2u) << "one press, no more";
}

TEST(XTestKeySender, PressesFromManyThreadsAtOnceNeverInterleave) {
    START_XVFB(xvfb);
    KeyRecorder window(VELANTO_X_KEY_RECORDER, xvfb.display());
    ASSERT_TRUE(window.ready());
    const auto injector = injector_on(xvfb.display());
    constexpr int THREADS = 8, PRESSES = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < PRESSES; ++i) injector->send_space();
        });
    for (auto& thread : threads) thread.join();

    const auto events = window.wait_events(2 * THREADS * PRESSES);
    ASSERT_EQ(events.size(), 2u * THREADS * PRESSES);
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].press, i % 2 == 0) << "event " << i;
}

TEST(XTestKeySender, RefusesADisplayWithoutXTestOrWithoutAServer) {
    START_XVFB(no_xtest, QStringList{"-extension", "XTEST"});
    const std::string gone = ":59000";  // far above any number Xvfb -displayfd picks
    struct Case {
        std::string display;
        std::string message;
    } cases[] = {
        {no_xtest.display(), "X 显示「" + no_xtest.display() + "」不支持 XTest 扩展，无法注入按键"},
        {gone, "无法连接 X 显示「" + gone + "」，无法注入按键。请确认图形会话正在运行，且本程序有权访问该显示（XAUTHORITY）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        try {
            injector_on(c.display)->send_space();
            ADD_FAILURE() << "pressed";
        } catch (const KeySendError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(XTestKeySender, AServerThatWentAwayFailsThePressWithoutEndingTheProcess) {
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers";
    auto xvfb = std::make_unique<Xvfb>();
    if (!xvfb->running()) GTEST_SKIP() << xvfb->error();
    const std::string display = xvfb->display();
    const auto injector = injector_on(display);
    injector->send_space();
    xvfb.reset();
    // Xlib's default would have ended this process here. (The next press connects anew, possibly
    // to another test's server on the freed number, so it is not checked here.)
    try {
        injector->send_space();
        ADD_FAILURE() << "pressed";
    } catch (const KeySendError& e) {
        EXPECT_EQ(e.what(), "与 X 显示「" + display + "」的连接已断开，按键未送达；下次按键时重新连接");
    }
}
