#pragma once
// The joined hold on macOS, as logic that builds and runs everywhere: an NSProcessInfo activity,
// begun through the Objective-C runtime loaded at run time like the other frameworks (tests
// point it at a stand-in runtime).

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "agent/realtime/joined_hold.h"

namespace velanto {

inline constexpr char OBJC_RUNTIME_PATH[] = "/usr/lib/libobjc.A.dylib";
inline constexpr char FOUNDATION_PATH[] =
    "/System/Library/Frameworks/Foundation.framework/Foundation";

// NSActivityUserInitiated | NSActivityLatencyCritical | NSActivityIdleDisplaySleepDisabled:
// no App Nap, no timer coalescing, no idle sleep of the system or the display.
inline constexpr std::uint64_t SHOW_ACTIVITY_OPTIONS =
    0x00FFFFFFull | (1ull << 20) | 0xFF00000000ull | (1ull << 40);

// How far a begin came.
enum class MacHoldOutcome { ACTIVITY_BEGUN, NO_RUNTIME, NO_PROCESS_INFO, NO_ACTIVITY };

// The outcome for the log ("无法取得 NSProcessInfo").
std::string describe_mac_hold(MacHoldOutcome outcome);

class MacHold final : public HoldBackend {
public:
    MacHold(std::string objc_path, std::string foundation_path);

    // Any thread, as is end_hold: the activity belongs to the process.
    HoldAnswer begin_hold() override;
    void end_hold(std::int64_t token) noexcept override;
    std::string describe_unanswered() const override { return describe_mac_hold(MacHoldOutcome::NO_ACTIVITY); }

private:
    struct Runtime {
        void* (*get_class)(const char* name);
        void* (*selector)(const char* name);
        void* msg_send;  // cast to each call's own type
        void* (*pool_push)();
        void (*pool_pop)(void* pool);
    };
    const Runtime* runtime();

    const std::string objc_path_;
    const std::string foundation_path_;
    std::once_flag load_once_;
    std::optional<Runtime> runtime_;
};

}  // namespace velanto
