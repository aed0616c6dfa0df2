#pragma once
// Pressing Space on macOS: Quartz keyboard events, allowed only with the accessibility
// permission (keysender_accessibility.h).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/keys/keysender_injector.h"
#include "agent/system/macos_libraries.h"

namespace velanto {

class AccessibilityFrameworks;

inline constexpr std::uint16_t MAC_SPACE_KEY = 49;  // kVK_Space
inline constexpr std::uint32_t HID_EVENT_TAP = 0;  // kCGHIDEventTap

// The Quartz event functions, bound on the first press (once, whatever its outcome).
class QuartzEvents {
public:
    explicit QuartzEvents(std::string path) : path_(std::move(path)) {}

    // Key down then key up. Any thread. Throws KeySendError when the event functions cannot be
    // loaded or an event cannot be made; nothing is posted then.
    void send_space();

private:
    struct Functions {
        void* (*create_keyboard_event)(const void* source, std::uint16_t key, bool down);
        void (*post)(std::uint32_t tap, void* event);
        void (*release)(const void* object);
    };

    const std::string path_;
    std::once_flag load_once_;
    std::optional<Functions> functions_;
};

// The process's Quartz events, from the system's path.
QuartzEvents& system_quartz_events();

class MacKeyInjector final : public KeyInjector {
public:
    MacKeyInjector(const AccessibilityFrameworks& accessibility, QuartzEvents& quartz)
        : accessibility_(accessibility), quartz_(quartz) {}
    void send_space() override { quartz_.send_space(); }
    bool may_inject() override;

private:
    const AccessibilityFrameworks& accessibility_;
    QuartzEvents& quartz_;
};

}  // namespace velanto
