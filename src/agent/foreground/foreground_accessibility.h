#pragma once
// The foreground on macOS: the focused application of the system-wide accessibility element,
// brought forward by setting its application element's AXFrontmost; the programs that show a
// window from the Quartz window list (on screen, layer 0: no menu bar, Dock or panels). A
// program is named by its executable (proc_pidpath), or by the window list's owner name where
// its path cannot be read. The accessibility calls need the permission that pressing keys needs
// anyway; the window list's owner names and pids need none. Every library comes from the macOS
// binding (agent/desktop/macos_frameworks.h), so this builds everywhere and is tested against
// stand-ins.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/desktop/macos_frameworks.h"
#include "agent/foreground/foreground.h"

namespace velanto {

// A hung program answers an accessibility message only after this long (the system's default
// is 6 s), which keeps the fire thread within the second it has for bringing the target forward.
inline constexpr float AX_MESSAGING_TIMEOUT_S = 0.25f;

struct MacLibraryPaths {
    std::string application_services;
    std::string core_foundation;
    std::string core_graphics;
    std::string libproc;
};

class MacForeground final : public ForegroundApps {
  public:
    // Binds every library now; a missing one is reported by each query.
    explicit MacForeground(const MacLibraryPaths& paths);

    // Any thread: the calls are the system's own, safe on any thread.
    std::string front_program() override;
    bool bring_forward(const std::string& target) override;
    std::vector<std::string> visible_programs() override;
    // A message's time-out and the window list after it.
    double look_bound_ms() const override { return AX_MESSAGING_TIMEOUT_S * 1000 + 50; }

  private:
    struct Libraries {
        AccessibilityCalls ax;
        CoreFoundationCalls cf;
        WindowListCalls windows;
        LibprocCalls proc;
    };
    struct Window {
        int pid;
        std::string owner;  // kCGWindowOwnerName
    };
    class Owned;

    const Libraries& libraries() const;   // throws ForegroundError naming the missing library
    std::vector<Window> windows() const;  // front to back
    // Each window's program, the names of one pid asked once.
    std::string program_of(const Window& window, std::map<int, std::string>& names) const;
    std::string executable_of(int pid) const;  // empty when its path cannot be read
    Owned attribute_name(const char* name) const;

    std::optional<Libraries> libraries_;
    std::string missing_;  // why there are no libraries: the first that did not bind
};

}  // namespace velanto
