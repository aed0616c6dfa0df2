#pragma once
// What program is in front, bringing one forward and the programs that show a window: one
// implementation per system behind ForegroundApps, chosen by system_foreground(). A program is
// named by its executable's file name ("vlc", "player.exe"); names match without case and
// without a trailing ".exe".

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velanto {

// The system could not be asked, or refused. Carries one UTF-8 Chinese text.
class ForegroundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The window in front: its program, and on X11 its window's class too (WM_CLASS: res_name and
// res_class), which names a sandboxed program whose _NET_WM_PID is a process number of its
// sandbox and so names another program here, or none.
struct FrontWindow {
    std::string program;               // as front_program() says it
    std::vector<std::string> classes;  // X11 only
    // Set when the system would drop keys sent to it without an error, and why (Windows: its
    // program runs with higher rights than ours).
    std::optional<std::string> unreachable;
};

class ForegroundApps {
public:
    virtual ~ForegroundApps() = default;
    // The executable name of the program whose window is in front; empty when no window is
    // (or its program cannot be told). Throws ForegroundError. Any thread.
    virtual std::string front_program() = 0;
    // The same with its window's other names, in one look. Throws ForegroundError. Any thread.
    virtual FrontWindow front_window() { return {front_program(), {}, std::nullopt}; }
    // Asks the system to bring the main window of a running program named `target` (X11: or of
    // that window class) to the
    // front. False when no such program shows a window; throws ForegroundError when the system
    // could not be asked. Whether it obeyed is for a later front_program() to tell. Any thread.
    virtual bool bring_forward(const std::string& target) = 0;
    // The names of the programs that show a window now, sorted, each once. Throws
    // ForegroundError. Any thread.
    virtual std::vector<std::string> visible_programs() = 0;
    // The longest a look at the front may take where the system bounds it (macOS: one
    // accessibility message's time-out); the fire thread looks this much earlier. Any thread.
    virtual double look_bound_ms() const { return 0; }
    // Gets ready (connects where a query needs a connection), so that the fire thread's
    // queries do not pay for it; a failure is left for the query to report. Any thread.
    virtual void prepare() {}
};

// Whether `program` is `target`: equal without case (ASCII) and without a trailing ".exe".
bool program_matches(std::string_view program, std::string_view target);

// The file name of an executable's path, the way programs are named here.
std::string program_name(std::string_view path);

// This system's foreground, or null where there is none. `platform` as platform_id() says it.
// The only place that chooses by system.
std::shared_ptr<ForegroundApps> system_foreground(const std::string& platform);

}  // namespace velanto
