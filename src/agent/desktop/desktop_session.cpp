/*
 * Chooses the Linux key binding in two steps: environment variables decide whether this is a
 * Wayland session, and only then is the compositor asked for its virtual keyboard. An X11 session
 * therefore never opens a compositor connection.
 */
#include "agent/desktop/desktop_session.h"

#include "agent/desktop/wayland_display.h"
#include "agent/system/environment.h"
#include "agent/system/platform.h"

namespace velanto {

bool wayland_session() {
    if (platform_id() != "linux") return false;
    // Either sign is enough: a set WAYLAND_DISPLAY counts even when XDG_SESSION_TYPE says
    // something else.
    return environment_variable("XDG_SESSION_TYPE") == "wayland" || !environment_variable("WAYLAND_DISPLAY").empty();
}

std::string wayland_display_name() {
    const std::string name = environment_variable("WAYLAND_DISPLAY");
    return name.empty() ? "wayland-0" : name;
}

DesktopBinding desktop_binding() {
    if (!wayland_session()) return DesktopBinding::x11;
    return compositor_offers(wayland_display_name(), VIRTUAL_KEYBOARD_GLOBAL) ? DesktopBinding::wlroots
                                                                              : DesktopBinding::xwayland;
}

std::string key_path_text(DesktopBinding binding) {
    switch (binding) {
    case DesktopBinding::x11:
        return "按键路径：X11（XTest）";
    case DesktopBinding::wlroots:
        return "按键路径：Wayland 合成器的虚拟键盘（wlroots），前台程序由合成器的窗口列表确认";
    case DesktopBinding::xwayland:
        return std::string("按键路径：X11（XTest，经 XWayland）；合成器不提供虚拟键盘，"
                           "也未接入远程桌面门户。") + WAYLAND_KEYS_TEXT;
    }
    // Reached only by a value outside the enumerators.
    return {};
}

}  // namespace velanto
