// Timer resolution, precise waiting on Windows' clocks, thread names and the program's identity.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "agent/clock/scheduler.h"
#include "agent/clock/steady_clock.h"
#include "agent/clock/timeutil.h"
#include "agent/system/platform.h"
#include "agent/system/threadname.h"
#include "wintest.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

using namespace velanto;

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * v.size()))];
}

// The current resolution of the system timer in 100 ns units, or 0 when it cannot be read.
unsigned long timer_resolution() {
    using Query = LONG(WINAPI*)(ULONG*, ULONG*, ULONG*);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryTimerResolution")));
    ULONG coarsest = 0, finest = 0, current = 0;
    return query && query(&coarsest, &finest, &current) == 0 ? current : 0;
}

}  // namespace

WINTEST(the_time_base_reads_as_the_wall_clock_and_runs_with_the_performance_counter) {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    const double wall_ms =
        static_cast<double>((static_cast<unsigned long long>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime) -
                            116444736000000000ull) / 1e4;  // from 1601 in 100 ns to the Unix epoch in ms
    const double start = now_ms();
    CHECK(std::abs(start - wall_ms) < 1000);
    LARGE_INTEGER frequency{}, before{}, after{};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&before);
    Sleep(200);
    const double elapsed = now_ms() - start;
    QueryPerformanceCounter(&after);
    const double counted = static_cast<double>(after.QuadPart - before.QuadPart) * 1000.0 / frequency.QuadPart;
    // The two readings frame the sleep: a wrong tick conversion would be off by a factor.
    CHECK(elapsed > 0 && std::abs(elapsed - counted) < 5);
    // Nothing slept meanwhile: the time asleep stays put, in ms (not in the 100 ns units).
    const double asleep = asleep_ms();
    Sleep(100);
    CHECK(asleep >= 0 && std::abs(asleep_ms() - asleep) < 40);
}

WINTEST(precise_wait_runs_on_windows_clocks) {
    const unsigned long before = timer_resolution();
    ensure_timer_resolution();
    ensure_timer_resolution();  // once per process: the second call does nothing
    std::printf("  timer resolution (100 ns units): %lu before, %lu after\n", before, timer_resolution());

    std::vector<double> precise, sleep;
    for (int i = 0; i < 60; ++i) {
        const double ahead = 20 + (i % 5) * 10;
        const double deadline = now_ms() + ahead;
        const WaitResult r = precise_wait_until(deadline);
        CHECK(!r.cancelled);
        CHECK(r.returned_at_ms >= deadline);
        precise.push_back((r.returned_at_ms - deadline) * 1000);
        const double sleep_deadline = now_ms() + ahead;
        Sleep(static_cast<DWORD>(ahead));
        sleep.push_back((now_ms() - sleep_deadline) * 1000);
    }
    // Wine is not Windows: the figures are printed, not judged.
    std::printf("  precise_wait_until lateness us: p50 %.1f p99 %.1f max %.1f\n", percentile(precise, 50),
                percentile(precise, 99), percentile(precise, 100));
    std::printf("  Sleep lateness us:              p50 %.1f p99 %.1f max %.1f\n", percentile(sleep, 50),
                percentile(sleep, 99), percentile(sleep, 100));

    CancelFlag cancel;
    cancel.set();
    CHECK(precise_wait_until(now_ms() + 5000, &cancel).cancelled);
}

WINTEST(thread_names_and_the_programs_identity_come_from_the_system) {
    set_current_thread_name("fire-触发-7");
    using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    auto get = reinterpret_cast<Get>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    CHECK(get != nullptr);
    PWSTR name = nullptr;
    if (get && SUCCEEDED(get(GetCurrentThread(), &name))) {
        CHECK(std::wstring(name) == L"fire-触发-7");
        LocalFree(name);
    }

    CHECK_STR(platform_id(), "win32");
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    CHECK(running_executable() == std::filesystem::path(own));
    CHECK(std::filesystem::is_regular_file(running_executable()));
}
