// x_key_recorder: a window on the X display of $DISPLAY that takes the keyboard focus and
// prints one line per Space key event as it arrives:
//   press <ns>
//   release <ns>
// <ns> being the wall clock (CLOCK_REALTIME, the agent's own time base) in nanoseconds since
// the Unix epoch. Started with "--all" it prints every key event, each line followed by the
// key's name and the modifier state the server gave it:
//   press <ns> <keysym name> <state>
// The time is read as soon as the event is read from the server. "ready" is printed once the
// window is mapped and focused. A line "focus" on standard input takes the focus again (raised),
// as a user's click would. Ends when standard input closes; exits 1 when the display
// cannot be opened or the focus not taken. The window names its process (_NET_WM_PID) and its
// class (WM_CLASS: the program's file name and "Recorder"), as toolkits do, so that it can be
// told from another program's; the same program is built under a second name to stand for
// another program. Started with "--sandboxed" its _NET_WM_PID is 1, as a sandboxed program's
// names the first process of its sandbox.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

long long realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Waits for an event of `type` on `window`, up to about 20 s: a window manager on a busy
// machine maps a window late.
bool wait_event(Display* display, Window window, int type) {
    for (int i = 0; i < 2000; ++i) {
        XEvent event;
        if (XCheckTypedWindowEvent(display, window, type, &event)) return true;
        usleep(10000);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    bool all = false, sandboxed = false;
    for (int i = 1; i < argc; ++i) {
        all = all || std::string(argv[i]) == "--all";
        sandboxed = sandboxed || std::string(argv[i]) == "--sandboxed";
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x_key_recorder: cannot open the display\n");
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 200, 100, 0,
                                              BlackPixel(display, screen), WhitePixel(display, screen));
    const long pid = sandboxed ? 1 : getpid();
    std::string name = argv[0];
    name = name.substr(name.rfind('/') + 1);
    XClassHint hint{name.data(), const_cast<char*>("Recorder")};
    XSetClassHint(display, window, &hint);
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);
    XMapRaised(display, window);
    if (!wait_event(display, window, MapNotify)) {
        std::fprintf(stderr, "x_key_recorder: the window was not mapped\n");
        return 1;
    }
    // No window manager on a bare server: the window takes the focus itself.
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    if (!wait_event(display, window, FocusIn)) {
        std::fprintf(stderr, "x_key_recorder: the window did not get the focus\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            const long long at = realtime_ns();
            if (event.type != KeyPress && event.type != KeyRelease) continue;
            const KeySym keysym = XLookupKeysym(&event.xkey, 0);
            const char* kind = event.type == KeyPress ? "press" : "release";
            if (all) {
                const char* name = XKeysymToString(keysym);
                std::printf("%s %lld %s %u\n", kind, at, name ? name : "?", event.xkey.state);
            } else if (keysym == XK_space) {
                std::printf("%s %lld\n", kind, at);
            }
            std::fflush(stdout);
        }
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) {
            char buffer[256];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) break;
            if (std::string_view(buffer, static_cast<std::size_t>(n)).find("focus") != std::string_view::npos) {
                XRaiseWindow(display, window);
                XSetInputFocus(display, window, RevertToParent, CurrentTime);
                XFlush(display);
            }
        }
    }
    XCloseDisplay(display);
    return 0;
}
