#include "agent/keys/keysender_quartz.h"

#include "agent/keys/keysender_accessibility.h"
#include "agent/keys/keysender_errors.h"
#include "agent/system/runtimelib.h"

namespace velanto {

namespace {

constexpr char QUARTZ_MISSING[] = "Quartz 事件服务（CoreGraphics）加载失败，无法注入按键";
constexpr char EVENT_NOT_CREATED[] = "无法创建 macOS 按键事件，未注入按键";

}  // namespace

void QuartzEvents::send_space() {
    std::call_once(load_once_, [this] {
        // CFRelease comes through CoreGraphics' own dependency on CoreFoundation.
        if (auto s = load_symbols(path_, {"CGEventCreateKeyboardEvent", "CGEventPost", "CFRelease"}))
            functions_ = Functions{
                reinterpret_cast<void* (*)(const void*, std::uint16_t, bool)>((*s)[0]),
                reinterpret_cast<void (*)(std::uint32_t, void*)>((*s)[1]),
                reinterpret_cast<void (*)(const void*)>((*s)[2]),
            };
    });
    if (!functions_) throw KeySendError(QUARTZ_MISSING);
    const Functions& f = *functions_;
    // Both events exist before either is posted, so a failure can never leave Space held down.
    void* down = f.create_keyboard_event(nullptr, MAC_SPACE_KEY, true);
    void* up = f.create_keyboard_event(nullptr, MAC_SPACE_KEY, false);
    if (!down || !up) {
        if (down) f.release(down);
        if (up) f.release(up);
        throw KeySendError(EVENT_NOT_CREATED);
    }
    f.post(HID_EVENT_TAP, down);
    f.release(down);
    f.post(HID_EVENT_TAP, up);
    f.release(up);
}

QuartzEvents& system_quartz_events() {
    // Never destroyed: fire threads may still press while the process ends.
    static auto* events = new QuartzEvents(QUARTZ_PATH);
    return *events;
}

bool MacKeyInjector::may_inject() { return accessibility_.trusted(); }

}  // namespace velanto
