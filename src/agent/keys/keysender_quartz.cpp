/*
 * Turns a chord into a list of Quartz keyboard events and posts them in one pass. The first press
 * binds the event functions under a once flag, and later presses reuse the result, even a missing
 * one. A single success flag then decides whether the finished list is posted or merely released.
 * The permission test takes a separate path through the accessibility frameworks.
 */
#include "agent/keys/keysender_quartz.h"

#include "agent/keys/keysender_accessibility.h"
#include "agent/keys/keysender_errors.h"

namespace velanto {

namespace {

constexpr char QUARTZ_MISSING[] = "Quartz 事件服务（CoreGraphics）加载失败，无法注入按键";
constexpr char EVENT_NOT_CREATED[] = "无法创建 macOS 按键事件，未注入按键";

}  // namespace

void QuartzEvents::send_chord(const KeyChord& chord) {
    std::call_once(load_once_, [this] { functions_ = bind_quartz_events(path_); });
    if (!functions_) throw KeySendError(QUARTZ_MISSING);
    const QuartzEventCalls& f = *functions_;
    constexpr int MOST_EVENTS = 2 * MODIFIER_COUNT + 2;
    void* events[MOST_EVENTS] = {};
    int count = 0;
    std::uint16_t modifier_keys[MODIFIER_COUNT];
    int modifiers = 0;
    std::uint64_t flags = 0;
    // Control with Shift gives flags 0x40000 | 0x20000 = 0x60000 and six events: two downs, the
    // key's down and up, two ups.
    for (int i = 0; i < MODIFIER_COUNT; ++i)
        if (chord.modifiers & modifier_at(i)) {
            modifier_keys[modifiers++] = modifier_codes(modifier_at(i)).mac_key;
            flags |= MAC_MODIFIER_FLAGS[i];
        }
    bool made = true;
    const auto make = [&](std::uint16_t key, bool down) {
        void* event = f.create_keyboard_event(nullptr, key, down);
        made = made && event;
        events[count++] = event;
        return event;
    };
    for (int i = 0; i < modifiers; ++i) make(modifier_keys[i], true);
    const std::uint16_t key = key_codes(chord).mac_key;
    void* down = make(key, true);
    void* up = make(key, false);
    for (int i = modifiers; i-- > 0;) make(modifier_keys[i], false);
    if (made && flags != 0) {
        f.set_flags(down, flags);
        f.set_flags(up, flags);
    }
    // Creation goes on after a failure, so the list may hold nulls among real events; the real
    // ones are released here whether posted or not.
    for (int i = 0; i < count; ++i) {
        if (!events[i]) continue;
        if (made) f.post(HID_EVENT_TAP, events[i]);
        f.release(events[i]);
    }
    if (!made) throw KeySendError(EVENT_NOT_CREATED);
}

QuartzEvents& system_quartz_events() {
    // Never destroyed: fire threads may still press while the process ends.
    static auto* events = new QuartzEvents(QUARTZ_PATH);
    return *events;
}

bool MacKeyInjector::may_inject() { return accessibility_.trusted(); }

}  // namespace velanto
