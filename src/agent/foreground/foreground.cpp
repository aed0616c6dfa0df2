/*
 * Chooses the ForegroundApps implementation for a platform and holds the naming rules:
 * program_name cuts a path down to its file name, and program_matches compares two such names. On
 * macOS and Linux repeated calls share one object for the whole process, while on Windows each
 * call makes a new one.
 */
#include "agent/foreground/foreground.h"

#include "agent/desktop/desktop_session.h"
#include "agent/desktop/macos_libraries.h"
#include "agent/foreground/foreground_accessibility.h"
#include "agent/foreground/foreground_winapi.h"
#include "agent/foreground/foreground_wlroots.h"
#include "agent/foreground/foreground_xlib.h"

namespace velanto {

namespace {

// Changes ASCII letters only, whatever the locale, so the bytes of UTF-8 names pass untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// "Player.EXE" becomes "Player". A name that is just ".exe" stays whole, so a name with text never
// turns empty.
std::string_view without_exe(std::string_view name) {
    constexpr std::string_view EXE = ".exe";
    if (name.size() > EXE.size() && equal_ignoring_case(name.substr(name.size() - EXE.size()), EXE))
        name.remove_suffix(EXE.size());
    return name;
}

}  // namespace

// An empty program means that the front is unknown, so it matches nothing, not even an empty
// target.
bool program_matches(std::string_view program, std::string_view target) {
    return !program.empty() && equal_ignoring_case(without_exe(program), without_exe(target));
}

// Both separators count on every system: "C:\Apps\player.exe" gives "player.exe". A path without
// one is returned whole, and one that ends in a separator gives an empty name.
std::string program_name(std::string_view path) {
    const std::size_t slash = path.find_last_of("/\\");
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::shared_ptr<ForegroundApps> system_foreground(const std::string& platform) {
    if (platform == "win32") {
        if (const WinWindowApi* api = system_win_window_api()) return std::make_shared<WindowsForeground>(*api);
        return nullptr;
    }
    if (platform == "darwin") {
        // Never destroyed: fire threads may still ask while the process ends.
        static auto* mac = new std::shared_ptr<MacForeground>(std::make_shared<MacForeground>(
            MacLibraryPaths{APPLICATION_SERVICES_PATH, CORE_FOUNDATION_PATH, QUARTZ_PATH, LIBSYSTEM_PATH}));
        return *mac;
    }
    if (platform == "linux") {
        // One connection for the whole process, opened at the first use and never closed: fire
        // threads may still ask while the process ends.
        if (desktop_binding() == DesktopBinding::wlroots) {
            static auto* wlroots = new std::shared_ptr<WlrootsForeground>(std::make_shared<WlrootsForeground>(
                [] { return load_wayland_window_api(); }, wayland_display_name()));
            return *wlroots;
        }
        // Every binding other than wlroots ends up here.
        static auto* xlib = new std::shared_ptr<XlibForeground>(
            std::make_shared<XlibForeground>([] { return load_xlib_window_api(); }, environment_display(), &process_program));
        return *xlib;
    }
    return nullptr;
}

}  // namespace velanto
