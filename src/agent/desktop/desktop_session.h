#pragma once
// Which kind of desktop session a Linux machine runs. In a Wayland session XTest reaches X11
// programs (XWayland) only, and a key sent while a native Wayland program is in front goes
// nowhere without any error: keys then go only when an X11 program the agent can see is in front.

namespace velanto {

// On Linux, XDG_SESSION_TYPE says "wayland" or WAYLAND_DISPLAY is set. Any thread.
bool wayland_session();

// Said once by the start-up check and the join on such a session.
inline constexpr char WAYLAND_KEYS_TEXT[] =
    "当前是 Wayland 会话：按键只能送达 X11 程序（XWayland）；前台是 Wayland 原生程序时不按键，回执报错";
// The receipt's detail when no X11 program is in front there.
inline constexpr char WAYLAND_REFUSAL_TEXT[] =
    "Wayland 会话中前台不是可确认的 X11 程序，按键无法送达，未按键";

}  // namespace velanto
