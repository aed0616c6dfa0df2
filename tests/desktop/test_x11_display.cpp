// The X11 binding's one chain of Xlib's error handlers on a real X server (Xvfb): the key
// injector and the foreground install it once between them, our displays keep their errors and
// outlive a lost server, and another display's errors and lost server still reach the handlers
// that were there before ours. Xlib's handlers are one each for the process and ours are
// installed once, at the first display: so this file holds one test, which ctest runs in a
// process of its own.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/desktop/x11_calls.h"
#include "agent/desktop/x11_display.h"
#include "agent/foreground/foreground_xlib.h"
#include "agent/keys/keysender_errors.h"
#include "agent/keys/keysender_xtest.h"
#include "support/xvfb.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

constexpr XWindow NO_SUCH_WINDOW = 0x3fffff;  // never made by this test: a BadWindow error

X11Calls real;
int error_installs = 0;
int io_installs = 0;
// What reached the handlers that were there before ours (another library's, in a program).
int earlier_errors = 0;
int earlier_io_errors = 0;
int other_exits = 0;

int earlier_error_handler(void*, void*) {
    ++earlier_errors;
    return 0;
}
int earlier_io_error_handler(void*) {
    ++earlier_io_errors;
    return 0;
}
void other_lost(void*, void*) { ++other_exits; }

// The real calls, counting how often our side installs a handler.
X11Calls counted() {
    X11Calls calls = real;
    calls.set_error_handler = [](X11Calls::ErrorHandler handler) {
        ++error_installs;
        return real.set_error_handler(handler);
    };
    calls.set_io_error_handler = [](X11Calls::IOErrorHandler handler) {
        ++io_installs;
        return real.set_io_error_handler(handler);
    };
    return calls;
}

}  // namespace

TEST(X11Display, KeysAndForegroundShareOneChainThatHandsOtherDisplaysOn) {
    auto xvfb = std::make_unique<Xvfb>();
    if (!xvfb->running()) GTEST_SKIP() << xvfb->error();
    const std::string name = xvfb->display();
    real = load_xtest_api();
    ASSERT_NE(real.set_io_error_exit_handler, nullptr) << "libX11 older than 1.7";
    real.set_error_handler(&earlier_error_handler);
    real.set_io_error_handler(&earlier_io_error_handler);

    XTestKeyInjector keys(&counted, name);
    XlibForeground apps(&counted, name, &process_program);
    keys.send_chord(SPACE_CHORD);
    EXPECT_EQ(apps.front_program(), "");  // nobody holds the focus
    EXPECT_EQ(error_installs, 1);
    EXPECT_EQ(io_installs, 1);

    // A protocol error on a display of ours is kept (and counted); on another display it goes
    // to the handler before ours.
    const auto ours = X11Display::open(real, name);
    ASSERT_NE(ours, nullptr);
    void* other = real.open_display(name.c_str());
    ASSERT_NE(other, nullptr);
    real.set_io_error_exit_handler(other, &other_lost, nullptr);
    real.raise_window(ours->get(), NO_SUCH_WINDOW);
    real.sync(ours->get(), 0);
    EXPECT_EQ(ours->errors(), 1);
    EXPECT_EQ(earlier_errors, 0);
    real.raise_window(other, NO_SUCH_WINDOW);
    real.sync(other, 0);
    EXPECT_EQ(earlier_errors, 1);
    EXPECT_EQ(ours->errors(), 1);

    // The server goes away: each user of the chain fails its call in its own words and the
    // process lives on; the other display's loss still reaches the handler before ours.
    xvfb.reset();
    try {
        keys.send_chord(SPACE_CHORD);
        ADD_FAILURE() << "pressed";
    } catch (const KeySendError& e) {
        EXPECT_EQ(e.what(), "与 X 显示「" + name + "」的连接已断开，按键未送达；下次按键时重新连接");
    }
    try {
        apps.front_program();
        ADD_FAILURE() << "answered";
    } catch (const ForegroundError& e) {
        EXPECT_EQ(e.what(), "与 X 显示「" + name + "」的连接已断开；下次查询时重新连接");
    }
    real.sync(ours->get(), 0);
    EXPECT_TRUE(ours->lost());
    EXPECT_EQ(earlier_io_errors, 0);
    real.sync(other, 0);
    EXPECT_EQ(earlier_io_errors, 1);
    EXPECT_EQ(other_exits, 1);
    real.close_display(other);
    EXPECT_EQ(error_installs, 1);
    EXPECT_EQ(io_installs, 1);
}
