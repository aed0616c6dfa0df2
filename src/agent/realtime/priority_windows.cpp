// Windows: the real calls behind WinPriorityApi, and this system's backend.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "agent/realtime/priority_winapi.h"

#include <windows.h>

namespace velanto {

static_assert(TIME_CRITICAL_PRIORITY == THREAD_PRIORITY_TIME_CRITICAL);
static_assert(IDLE_PRIORITY == THREAD_PRIORITY_IDLE);
static_assert(PRIORITY_ERROR_RETURN == THREAD_PRIORITY_ERROR_RETURN);

namespace {

int get_thread_priority() { return GetThreadPriority(GetCurrentThread()); }

bool set_thread_priority(int priority) {
    return SetThreadPriority(GetCurrentThread(), priority) != 0;
}

std::uint32_t get_last_error() { return GetLastError(); }

// A process in more than one processor group sees the CPUs of its own group only.
std::uint64_t get_process_affinity() {
    DWORD_PTR process = 0, system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ? process : 0;
}

bool set_thread_affinity(std::uint64_t mask) {
    return SetThreadAffinityMask(GetCurrentThread(), static_cast<DWORD_PTR>(mask)) != 0;
}

const WinPriorityApi SYSTEM_API{&get_thread_priority, &set_thread_priority, &get_last_error,
                                &get_process_affinity, &set_thread_affinity};

}  // namespace

const WinPriorityApi& system_win_priority_api() { return SYSTEM_API; }

std::unique_ptr<PriorityBackend> system_priority_backend() {
    return std::make_unique<WindowsPriority>(SYSTEM_API);
}

}  // namespace velanto
