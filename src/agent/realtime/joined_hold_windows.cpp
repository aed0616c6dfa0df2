// Windows: the real calls behind WinHoldApi, and this system's hold.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "agent/realtime/joined_hold_winapi.h"

#include <windows.h>

namespace velanto {

static_assert(CONTINUOUS_STATE == ES_CONTINUOUS);
static_assert(SYSTEM_REQUIRED_STATE == ES_SYSTEM_REQUIRED);
static_assert(DISPLAY_REQUIRED_STATE == ES_DISPLAY_REQUIRED);
static_assert(THROTTLE_EXECUTION_SPEED == PROCESS_POWER_THROTTLING_EXECUTION_SPEED);
static_assert(THROTTLE_IGNORE_TIMER_RESOLUTION == PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION);

namespace {

std::uint32_t get_last_error() { return GetLastError(); }

bool set_power_throttling(std::uint32_t control_mask, std::uint32_t state_mask) {
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = control_mask;
    state.StateMask = state_mask;
    return SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state,
                                 sizeof(state)) != 0;
}

std::uint32_t set_thread_execution_state(std::uint32_t flags) {
    return SetThreadExecutionState(flags);
}

const WinHoldApi SYSTEM_API{&get_last_error, &set_power_throttling, &set_thread_execution_state};

}  // namespace

std::unique_ptr<HoldBackend> system_hold_backend() { return std::make_unique<WindowsHold>(SYSTEM_API); }

}  // namespace velanto
