#include "agent/realtime/priority_mach.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "agent/protocol.h"
#include "agent/system/runtimelib.h"

namespace velanto {

namespace {

// Why a hold was refused (Grant::code).
constexpr int RUNTIME_MISSING = 1;
constexpr int NO_PROCESS_INFO = 2;
constexpr int NO_ACTIVITY = 3;

}  // namespace

TimeConstraint time_constraint_for(double stretch_ms, std::uint32_t numer, std::uint32_t denom) {
    const double ms = std::clamp(stretch_ms, MIN_RT_COMPUTATION_MS, MAX_RT_COMPUTATION_MS);
    const auto units = static_cast<std::uint32_t>(std::llround(ms * 1e6 * denom / numer));
    return {0, units, units, true};
}

MacPriority::MacPriority(const MachThreadApi& api, std::string objc_path, std::string foundation_path)
    : api_(api), objc_path_(std::move(objc_path)), foundation_path_(std::move(foundation_path)) {
    std::uint32_t numer = 0;
    std::uint32_t denom = 0;
    timebase_error_ = api_.timebase(&numer, &denom);
    if (timebase_error_ == 0 && (numer == 0 || denom == 0)) timebase_error_ = -1;
    if (timebase_error_ == 0) policy_ = time_constraint_for(SPIN_THRESHOLD_MS, numer, denom);
}

Grant MacPriority::raise_thread() noexcept {
    if (timebase_error_) return {false, timebase_error_, 0};
    const int result = api_.set_time_constraint(policy_);
    return {result == 0, result, 0};
}

void MacPriority::restore_thread(std::int64_t) noexcept { api_.set_standard(); }

std::string MacPriority::describe_raise(const Grant& grant) const {
    if (grant.granted)
        return "Mach 时间约束策略，computation = constraint = " +
               std::to_string(policy_.computation) + " 时基单位";
    if (timebase_error_) return "mach_timebase_info 失败，返回 " + std::to_string(grant.code);
    return "thread_policy_set 返回 " + std::to_string(grant.code);
}

const MacPriority::Runtime* MacPriority::runtime() {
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

Grant MacPriority::begin_hold() {
    const Runtime* rt = runtime();
    if (!rt) return {false, RUNTIME_MISSING, 0};
    using Send = void* (*)(void*, void*);
    using SendText = void* (*)(void*, void*, const char*);
    using SendOptions = void* (*)(void*, void*, std::uint64_t, void*);
    const auto send = reinterpret_cast<Send>(rt->msg_send);
    // Our own pool: this thread has none, and the answers below are autoreleased.
    void* pool = rt->pool_push();
    Grant grant{false, NO_PROCESS_INFO, 0};
    void* process_class = rt->get_class("NSProcessInfo");
    void* string_class = rt->get_class("NSString");
    void* info = process_class ? send(process_class, rt->selector("processInfo")) : nullptr;
    if (info && string_class) {
        void* reason = reinterpret_cast<SendText>(rt->msg_send)(
            string_class, rt->selector("stringWithUTF8String:"), HOLD_REASON);
        void* activity = reason ? reinterpret_cast<SendOptions>(rt->msg_send)(
                                      info, rt->selector("beginActivityWithOptions:reason:"),
                                      SHOW_ACTIVITY_OPTIONS, reason)
                                : nullptr;
        if (activity) {
            send(activity, rt->selector("retain"));  // outlives the pool until end_hold
            grant = {true, 0, reinterpret_cast<std::intptr_t>(activity)};
        } else {
            grant = {false, NO_ACTIVITY, 0};
        }
    }
    rt->pool_pop(pool);
    return grant;
}

void MacPriority::end_hold(std::int64_t saved) noexcept {
    const Runtime* rt = runtime_ ? &*runtime_ : nullptr;  // bound by the begin
    if (!rt) return;
    using Send = void* (*)(void*, void*);
    using SendObject = void* (*)(void*, void*, void*);
    void* activity = reinterpret_cast<void*>(static_cast<std::intptr_t>(saved));
    void* pool = rt->pool_push();
    void* process_class = rt->get_class("NSProcessInfo");
    void* info = process_class ? reinterpret_cast<Send>(rt->msg_send)(process_class,
                                                                      rt->selector("processInfo"))
                               : nullptr;
    if (info) reinterpret_cast<SendObject>(rt->msg_send)(info, rt->selector("endActivity:"), activity);
    reinterpret_cast<Send>(rt->msg_send)(activity, rt->selector("release"));
    rt->pool_pop(pool);
}

std::string MacPriority::describe_hold(const Grant& grant) const {
    if (grant.granted) return "NSProcessInfo 活动：无 App Nap、无计时器合并、系统和显示器不睡眠";
    if (grant.code == RUNTIME_MISSING) return "Objective-C 运行时或 Foundation 加载失败";
    if (grant.code == NO_PROCESS_INFO) return "无法取得 NSProcessInfo";
    return "NSProcessInfo 未开始活动";
}

}  // namespace velanto
