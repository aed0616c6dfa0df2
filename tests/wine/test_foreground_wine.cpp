// The Windows foreground with the real window calls: a window of this program and a window of
// another (the probe program), which is in front, the programs listed, this program brought
// forward again, and a program that is not running.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/foreground/foreground.h"
#include "agent/foreground/foreground_winapi.h"
#include "agent/foreground/target_check.h"
#include "wine_files.h"
#include "wintest.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

using namespace velanto;

namespace {

template <class Done>
bool pump_until(Done done, DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    MSG message;
    while (!done() && GetTickCount() - start < timeout_ms) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(5);
    }
    return done();
}

bool listed(const std::vector<std::string>& programs, const std::string& name) {
    for (const auto& p : programs)
        if (p == name) return true;
    return false;
}

}  // namespace

WINTEST(foreground_names_both_programs_and_brings_this_one_forward_again) {
    WNDCLASSW type{};
    type.lpfnWndProc = DefWindowProcW;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"velanto-wintest-foreground";
    RegisterClassW(&type);
    HWND own = CreateWindowExW(0, type.lpszClassName, L"player", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320, 200,
                               nullptr, nullptr, type.hInstance, nullptr);
    SetForegroundWindow(own);
    WindowsForeground apps(*system_win_window_api());
    CHECK(pump_until([&] { return apps.front_program() == "velanto_wintest.exe"; }, 3000));

    std::wstring command = L"\"" + wintest::probe_program().wstring() + L"\" window";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION other{};
    CHECK(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &other));
    CHECK(pump_until([&] { return apps.front_program() == "velanto_winprobe.exe"; }, 10000));
    const auto programs = apps.visible_programs();
    CHECK(listed(programs, "velanto_wintest.exe"));
    CHECK(listed(programs, "velanto_winprobe.exe"));

    const ForwardAttempt forward = bring_target_forward(apps, "VELANTO_WINTEST");
    CHECK(!forward.failure);
    // As long as the other program's start: the Wine server hands the focus over slowly when busy.
    CHECK(pump_until([&] { return apps.front_program() == "velanto_wintest.exe"; }, 10000));
    CHECK(!check_target(apps, "velanto_wintest").refusal);
    // Our own program in front runs with our own rights: its integrity level reads the same.
    const std::int64_t ours = system_win_window_api()->process_integrity(0);
    std::printf("  integrity level: ours 0x%llx\n", static_cast<unsigned long long>(ours));
    CHECK(ours != INTEGRITY_UNREADABLE);
    CHECK(system_win_window_api()->process_integrity(GetCurrentProcessId()) == ours);
    CHECK(!apps.front_window().unreachable);

    CHECK(!apps.bring_forward("absent-player"));
    // A busy Wine server may still hand the focus to the other program's late activation: ours
    // is brought forward again before the refusal names it.
    CHECK(pump_until(
        [&] {
            if (apps.front_program() == "velanto_wintest.exe") return true;
            apps.bring_forward("VELANTO_WINTEST");
            return false;
        },
        10000));
    CHECK_STR(check_target(apps, "absent-player").refusal.value_or(""),
              "目标程序 absent-player 未运行（没有可见窗口），前台程序是 velanto_wintest.exe，未按键");

    TerminateProcess(other.hProcess, 0);
    WaitForSingleObject(other.hProcess, 5000);
    CloseHandle(other.hThread);
    CloseHandle(other.hProcess);
    DestroyWindow(own);
}
