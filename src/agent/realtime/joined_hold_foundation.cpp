/*
 * Begins and ends an NSProcessInfo activity through plain C function pointers into the Objective-C
 * runtime. The first begin_hold loads the libraries; later calls share the bound functions in
 * runtime_. The retained activity's address travels as the token, and end_hold turns it back into
 * a pointer, ends the activity and releases it. So a token must come from a begin that held, and
 * may be ended once.
 */
#include "agent/realtime/joined_hold_foundation.h"

#include <utility>

#include "agent/system/runtimelib.h"

namespace velanto {

MacHold::MacHold(std::string objc_path, std::string foundation_path)
    : objc_path_(std::move(objc_path)), foundation_path_(std::move(foundation_path)) {}

const MacHold::Runtime* MacHold::runtime() {
    // Runs once even with several threads beginning together. A library that cannot be loaded
    // leaves runtime_ empty, and later begins answer NO_RUNTIME without another attempt.
    std::call_once(load_once_, [this] {
        // Foundation only has to be loaded: it registers NSProcessInfo with the runtime.
        if (!load_symbols(foundation_path_, {})) return;
        if (auto s = load_symbols(objc_path_, {"objc_getClass", "sel_registerName", "objc_msgSend",
                                               "objc_autoreleasePoolPush", "objc_autoreleasePoolPop"}))
            runtime_ = Runtime{
                reinterpret_cast<void* (*)(const char*)>((*s)[0]),
                reinterpret_cast<void* (*)(const char*)>((*s)[1]),
                (*s)[2],
                reinterpret_cast<void* (*)()>((*s)[3]),
                reinterpret_cast<void (*)(void*)>((*s)[4]),
            };
    });
    return runtime_ ? &*runtime_ : nullptr;
}

HoldAnswer MacHold::begin_hold() {
    const Runtime* rt = runtime();
    if (!rt) return {false, 0, describe_mac_hold(MacHoldOutcome::NO_RUNTIME)};
    using Send = void* (*)(void*, void*);
    using SendText = void* (*)(void*, void*, const char*);
    using SendOptions = void* (*)(void*, void*, std::uint64_t, void*);
    // objc_msgSend has to be called through the exact type of the method it reaches, because
    // arguments are passed by that type; hence one cast per shape of call.
    const auto send = reinterpret_cast<Send>(rt->msg_send);
    // Our own pool: this thread has none, and the answers below are autoreleased.
    void* pool = rt->pool_push();
    // Holds until both classes and the process info object are found; the steps below then replace
    // it.
    MacHoldOutcome outcome = MacHoldOutcome::NO_PROCESS_INFO;
    void* activity = nullptr;
    void* process_class = rt->get_class("NSProcessInfo");
    void* string_class = rt->get_class("NSString");
    void* info = process_class ? send(process_class, rt->selector("processInfo")) : nullptr;
    if (info && string_class) {
        void* reason = reinterpret_cast<SendText>(rt->msg_send)(
            string_class, rt->selector("stringWithUTF8String:"), HOLD_REASON);
        activity = reason ? reinterpret_cast<SendOptions>(rt->msg_send)(
                                info, rt->selector("beginActivityWithOptions:reason:"),
                                SHOW_ACTIVITY_OPTIONS, reason)
                          : nullptr;
        if (activity) {
            send(activity, rt->selector("retain"));  // outlives the pool until end_hold
            outcome = MacHoldOutcome::ACTIVITY_BEGUN;
        } else {
            outcome = MacHoldOutcome::NO_ACTIVITY;
        }
    }
    // Frees the reason string and the pool's claim on the activity; the retain above leaves one
    // reference, which end_hold releases.
    rt->pool_pop(pool);
    const bool held = outcome == MacHoldOutcome::ACTIVITY_BEGUN;
    // The pointer itself is the token, so no table of open activities is needed.
    return {held, held ? reinterpret_cast<std::intptr_t>(activity) : 0, describe_mac_hold(outcome)};
}

void MacHold::end_hold(std::int64_t token) noexcept {
    // Reads runtime_ without loading: a token exists only after a begin that bound it, and without
    // a runtime there is nothing to end.
    const Runtime* rt = runtime_ ? &*runtime_ : nullptr;  // bound by the begin
    if (!rt) return;
    using Send = void* (*)(void*, void*);
    using SendObject = void* (*)(void*, void*, void*);
    void* activity = reinterpret_cast<void*>(static_cast<std::intptr_t>(token));
    void* pool = rt->pool_push();
    void* process_class = rt->get_class("NSProcessInfo");
    void* info = process_class ? reinterpret_cast<Send>(rt->msg_send)(process_class,
                                                                      rt->selector("processInfo"))
                               : nullptr;
    if (info) reinterpret_cast<SendObject>(rt->msg_send)(info, rt->selector("endActivity:"), activity);
    // Comes after endActivity:, which still needs the object, and balances the retain in
    // begin_hold even when no process info was found.
    reinterpret_cast<Send>(rt->msg_send)(activity, rt->selector("release"));
    rt->pool_pop(pool);
}

std::string describe_mac_hold(MacHoldOutcome outcome) {
    switch (outcome) {
        case MacHoldOutcome::ACTIVITY_BEGUN: return "NSProcessInfo 活动：无 App Nap、无计时器合并、系统和显示器不睡眠";
        case MacHoldOutcome::NO_RUNTIME: return "Objective-C 运行时或 Foundation 加载失败";
        case MacHoldOutcome::NO_PROCESS_INFO: return "无法取得 NSProcessInfo";
        // Shares the final return, which also serves values outside the enumeration.
        case MacHoldOutcome::NO_ACTIVITY: break;
    }
    return "NSProcessInfo 未开始活动";
}

}  // namespace velanto
