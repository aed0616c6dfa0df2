#pragma once
// The foreground on macOS: the focused application of the system-wide accessibility element,
// brought forward by setting its application element's AXFrontmost; the programs that show a
// window from the Quartz window list (on screen, layer 0: no menu bar, Dock or panels). A
// program is named by its executable (proc_pidpath), or by the window list's owner name where
// its path cannot be read. The accessibility calls need the permission that pressing keys needs
// anyway; the window list's owner names and pids need none. Every library is bound at run time,
// so this builds everywhere and is tested against stand-ins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

  private:
    using AXError = std::int32_t;
    struct Accessibility {
        const void* (*create_system_wide)();
        const void* (*create_application)(int pid);
        AXError (*copy_attribute_value)(const void* element, const void* attribute,
                                        const void** value);
        AXError (*set_attribute_value)(const void* element, const void* attribute,
                                       const void* value);
        AXError (*get_pid)(const void* element, int* pid);
        AXError (*set_messaging_timeout)(const void* element, float seconds);
    };
    struct CoreFoundation {
        const void* (*create_string)(const void* allocator, const char* text,
                                     std::uint32_t encoding);
        unsigned char (*get_c_string)(const void* string, char* buffer, long size,
                                      std::uint32_t encoding);
        long (*array_count)(const void* array);
        const void* (*array_value)(const void* array, long index);
        const void* (*dictionary_value)(const void* dictionary, const void* key);
        unsigned char (*number_value)(const void* number, long type, void* value);
        void (*release)(const void* object);
        const void* boolean_true;
    };
    struct WindowList {
        const void* (*copy_window_info)(std::uint32_t options, std::uint32_t relative_to);
        const void* owner_pid_key;
        const void* owner_name_key;
        const void* layer_key;
    };
    struct Libraries {
        Accessibility ax;
        CoreFoundation cf;
        WindowList windows;
        int (*pid_path)(int pid, void* buffer, std::uint32_t size);  // proc_pidpath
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
