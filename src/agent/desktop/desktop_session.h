#pragma once
// Which kind of desktop session a Linux machine runs, and so which binding presses keys and
// looks at the front there. The one place that chooses: the key sender's and the foreground's
// factories ask desktop_binding().
//
// - X11: XTest presses, Xlib tells the window in front.
// - A wlroots compositor (Sway, labwc): its virtual keyboard presses and its foreign-toplevel
//   list tells the program in front, both without asking the user.
// - Any other Wayland session (GNOME, KDE): XTest reaches X11 programs (XWayland) only, and a
//   key sent while a native Wayland program is in front goes nowhere without any error: keys
//   then go only when an X11 program the agent can see is in front.

#include <string>

namespace velanto {

enum class DesktopBinding { x11, wlroots, xwayland };

// On Linux, XDG_SESSION_TYPE says "wayland" or WAYLAND_DISPLAY is set. Any thread.
bool wayland_session();

// The compositor's socket as WAYLAND_DISPLAY names it ("wayland-0" when unset, as libwayland
// takes it). Any thread.
std::string wayland_display_name();

// x11 outside a Wayland session; wlroots when the compositor offers the virtual keyboard (asked
// anew at each call: one short connection); xwayland otherwise. Any thread.
DesktopBinding desktop_binding();

// The start-up check's words for the path keys take ("按键路径：…").
std::string key_path_text(DesktopBinding binding);

// The protocols' global names, as the compositor announces them.
inline constexpr char VIRTUAL_KEYBOARD_GLOBAL[] = "zwp_virtual_keyboard_manager_v1";
inline constexpr char FOREIGN_TOPLEVEL_GLOBAL[] = "zwlr_foreign_toplevel_manager_v1";

// Said once by the start-up check and the join on a Wayland session without a virtual keyboard.
inline constexpr char WAYLAND_KEYS_TEXT[] =
    "当前是 Wayland 会话：按键只能送达 X11 程序（XWayland）；前台是 Wayland 原生程序时不按键，回执报错";
// The receipt's detail when no X11 program is in front there.
inline constexpr char WAYLAND_REFUSAL_TEXT[] =
    "Wayland 会话中前台不是可确认的 X11 程序，按键无法送达，未按键";
// The receipt's detail on a wlroots compositor when no window is in front (keys would go nowhere),
// the window in front has no app_id, or the compositor cannot tell which.
inline constexpr char WLROOTS_REFUSAL_TEXT[] =
    "Wayland 合成器未报告前台窗口或其程序名（app_id），无法确认按键送达，未按键";

}  // namespace velanto
