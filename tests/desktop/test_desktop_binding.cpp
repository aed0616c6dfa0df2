// The one choice of the Linux desktop binding, against a real compositor: X11 outside a Wayland
// session, the wlroots protocols where the compositor offers a virtual keyboard, XTest under
// XWayland anywhere else; the key sender's and the foreground's factories follow it.
#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>
#include <string>

#include "agent/desktop/desktop_session.h"
#include "agent/foreground/foreground.h"
#include "agent/foreground/foreground_wlroots.h"
#include "agent/foreground/foreground_xlib.h"
#include "agent/keys/keysender.h"
#include "agent/keys/keysender_wlroots.h"
#include "agent/keys/keysender_xtest.h"
#include "support/sway.h"

#ifndef VELANTO_WAYLAND_KEY_RECORDER
// Lets the file compile in a build that does not define the macro; the tests then skip at run
// time.
#define VELANTO_WAYLAND_KEY_RECORDER ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {

// Sets the session's variables for one scope.
class SessionEnvironment {
public:
    SessionEnvironment(const char* wayland_display, const char* session_type) {
        set("WAYLAND_DISPLAY", wayland_display);
        set("XDG_SESSION_TYPE", session_type);
    }
    // Both are unset, not put back to what the process started with, so each check has to bring
    // its own SessionEnvironment.
    ~SessionEnvironment() {
        qunsetenv("WAYLAND_DISPLAY");
        qunsetenv("XDG_SESSION_TYPE");
    }

private:
    static void set(const char* name, const char* value) {
        // A null value means the variable is absent, which differs from one that is set but empty.
        if (value) qputenv(name, value);
        else qunsetenv(name);
    }
};

}  // namespace

TEST(DesktopBinding, ChosenByTheSessionAndWhatTheCompositorOffers) {
    // Asked before Sway is made, so a build without the recorder starts no compositor.
    if (!*VELANTO_WAYLAND_KEY_RECORDER) GTEST_SKIP() << "built without the Wayland client headers";
    Sway sway;
    if (!sway.running()) GTEST_SKIP() << sway.error();
    const struct {
        const char* wayland_display;
        const char* session_type;
        DesktopBinding expected;
    } cases[] = {
        {nullptr, nullptr, DesktopBinding::x11},
        {nullptr, "x11", DesktopBinding::x11},
        {sway.display().c_str(), "wayland", DesktopBinding::wlroots},
        {sway.display().c_str(), nullptr, DesktopBinding::wlroots},
        {"/nonexistent/wayland-0", "wayland", DesktopBinding::xwayland},  // no compositor we can reach
    };
    for (const auto& c : cases) {
        // Has to stand until desktop_binding() has looked, and ends with the loop pass, so the
        // next row starts without either variable. The rows show that WAYLAND_DISPLAY alone is
        // enough for a Wayland session, and that one naming a compositor out of reach gives
        // xwayland, not x11.
        SessionEnvironment env(c.wayland_display, c.session_type);
        EXPECT_EQ(desktop_binding(), c.expected)
            << (c.wayland_display ? c.wayland_display : "-") << " " << (c.session_type ? c.session_type : "-");
    }
}

TEST(DesktopBinding, KeysAndForegroundFollowTheChoice) {
    if (!*VELANTO_WAYLAND_KEY_RECORDER) GTEST_SKIP() << "built without the Wayland client headers";
    Sway sway;
    if (!sway.running()) GTEST_SKIP() << sway.error();
    {
        // The inner block ends this environment before the X11 one begins. The factories choose at
        // the call: the same process gets the wlroots classes here and the X11 ones below.
        SessionEnvironment env(sway.display().c_str(), "wayland");
        EXPECT_TRUE(std::dynamic_pointer_cast<WlrootsKeyInjector>(system_key_injector("linux")));
        EXPECT_TRUE(std::dynamic_pointer_cast<WlrootsForeground>(system_foreground("linux")));
        EXPECT_NE(key_path_text(desktop_binding()).find("虚拟键盘"), std::string::npos);
    }
    SessionEnvironment env(nullptr, nullptr);
    EXPECT_TRUE(std::dynamic_pointer_cast<XTestKeyInjector>(system_key_injector("linux")));
    EXPECT_TRUE(std::dynamic_pointer_cast<XlibForeground>(system_foreground("linux")));
}
