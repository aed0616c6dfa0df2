// Windows: the console's Ctrl-C, Ctrl-Break, close, log-off and shut-down events. The handler
// runs on a thread the system starts for it; it wakes the watcher and returns at once, so the
// watcher's stop work never runs inside the system's handler.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "agent/system/stop_signals.h"

#include <windows.h>

#include <thread>

namespace velanto {

namespace {

HANDLE stop_event = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    if (stop_event) SetEvent(stop_event);
    // Handled: the system's default would end the process before the room is left.
    return TRUE;
}

}  // namespace

void block_stop_signals() {
    stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void watch_stop_signals(std::function<void()> on_stop) {
    std::thread([on_stop = std::move(on_stop)] {
        if (stop_event && WaitForSingleObject(stop_event, INFINITE) == WAIT_OBJECT_0) on_stop();
    }).detach();
}

}  // namespace velanto
