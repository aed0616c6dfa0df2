#pragma once
// The foreground on a wlroots compositor (Sway, labwc): the compositor's list of toplevel
// windows (the foreign-toplevel protocol), each with its app_id and whether it is the activated
// one. A Wayland window names its program by its app_id, which most programs set to their
// executable's or their desktop entry's name. Brought forward by the same protocol's activation
// request on our seat. The calls come from the Wayland binding (agent/desktop/wayland_calls.h).

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/desktop/wayland_calls.h"
#include "agent/desktop/wayland_display.h"
#include "agent/foreground/foreground.h"

namespace velanto {

// Binds libwayland-client. Throws ForegroundError naming the package when it does not load.
// Any thread.
WaylandCalls load_wayland_window_api();

class WlrootsForeground final : public ForegroundApps {
public:
    // `load_api` runs at the first query (again after a failure); `display_name` as
    // WAYLAND_DISPLAY names the compositor.
    WlrootsForeground(std::function<WaylandCalls()> load_api, std::string display_name);
    ~WlrootsForeground() override;
    WlrootsForeground(const WlrootsForeground&) = delete;
    WlrootsForeground& operator=(const WlrootsForeground&) = delete;

    // Each query asks the compositor for what changed since the last (one round trip). Any
    // thread: queries are serialised on the one connection.
    std::string front_program() override;
    FrontWindow front_window() override;
    bool bring_forward(const std::string& target) override;
    std::vector<std::string> visible_programs() override;
    void prepare() override;

private:
    struct Toplevel {
        WlrootsForeground* owner;
        void* handle;
        std::string app_id, pending_app_id;
        bool activated = false, pending_activated = false;
        bool closed = false;
    };
    void connect_locked();
    // Brings the list up to date; throws ForegroundError (and drops the connection) when the
    // compositor cannot be asked.
    void refresh_locked();
    void drop_locked();

    static void on_toplevel(void* self, void* manager, void* handle);
    static void on_finished(void* self, void* manager);
    static void on_title(void* toplevel, void* handle, const char* title);
    static void on_app_id(void* toplevel, void* handle, const char* app_id);
    static void on_output(void* toplevel, void* handle, void* output);
    static void on_state(void* toplevel, void* handle, WlArray* state);
    static void on_done(void* toplevel, void* handle);
    static void on_closed(void* toplevel, void* handle);
    static void on_parent(void* toplevel, void* handle, void* parent);

    const std::function<WaylandCalls()> load_api_;
    const std::string display_name_;
    std::mutex mutex_;
    std::optional<WaylandCalls> api_;
    std::unique_ptr<WaylandDisplay> display_;
    void* seat_ = nullptr;
    bool finished_ = false;
    std::list<Toplevel> toplevels_;  // stable addresses: each is its handle's listener data
};

}  // namespace velanto
