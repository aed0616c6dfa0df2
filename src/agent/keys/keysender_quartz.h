#pragma once
// Pressing keys on macOS: Quartz keyboard events (agent/desktop/macos_frameworks.h), allowed only
// with the accessibility permission (keysender_accessibility.h).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agent/desktop/macos_frameworks.h"
#include "agent/desktop/macos_libraries.h"
#include "agent/keys/key_chord.h"
#include "agent/keys/keysender_injector.h"

namespace velanto {

class AccessibilityFrameworks;

inline constexpr std::uint16_t MAC_SPACE_KEY = 49;  // kVK_Space
// kCGEventFlagMaskControl, Shift, Alternate, Command, in KeyModifier order.
inline constexpr std::uint64_t MAC_MODIFIER_FLAGS[MODIFIER_COUNT] = {0x40000, 0x20000, 0x80000, 0x100000};
inline constexpr std::uint32_t HID_EVENT_TAP = 0;  // kCGHIDEventTap

// The Quartz event functions, bound on the first press (once, whatever its outcome).
class QuartzEvents {
public:
    explicit QuartzEvents(std::string path) : path_(std::move(path)) {}

    // The modifiers down, the key down and up (flagged with the modifiers), the modifiers up in
    // reverse. Any thread. Throws KeySendError when the event functions cannot be loaded or an
    // event cannot be made; every event is made before the first is posted, so nothing is
    // posted then and no key can stay held.
    void send_chord(const KeyChord& chord);

private:
    const std::string path_;
    std::once_flag load_once_;
    std::optional<QuartzEventCalls> functions_;
};

// The process's Quartz events, from the system's path.
QuartzEvents& system_quartz_events();

class MacKeyInjector final : public KeyInjector {
public:
    MacKeyInjector(const AccessibilityFrameworks& accessibility, QuartzEvents& quartz)
        : accessibility_(accessibility), quartz_(quartz) {}
    void send_chord(const KeyChord& chord) override { quartz_.send_chord(chord); }
    bool may_inject() override;

private:
    const AccessibilityFrameworks& accessibility_;
    QuartzEvents& quartz_;
};

}  // namespace velanto
