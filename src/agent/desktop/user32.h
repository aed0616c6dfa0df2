#pragma once
// The Windows binding: the user32 and kernel32 calls that the key injector and the foreground
// make, each behind a table of functions with the system's prototypes (UTF-16 text as char16_t).
// The real tables live in user32_windows.cpp; tests fill their own with fakes. The records have
// the layout of the system's INPUT records (user32_windows.cpp checks that against <windows.h>),
// so they go to SendInput as they are. No <windows.h> and no Qt here.

#include <cstdint>
#include <string>
#include <vector>

namespace velanto {

// The system's values, under names of our own: <windows.h> defines its names as macros.
inline constexpr std::uint32_t KEYBOARD_INPUT_TYPE = 1;     // INPUT_KEYBOARD
inline constexpr std::uint32_t KEY_UP_FLAG = 2;             // KEYEVENTF_KEYUP
inline constexpr std::uint32_t EXTENDED_KEY_FLAG = 1;       // KEYEVENTF_EXTENDEDKEY
inline constexpr std::uint16_t SPACE_VIRTUAL_KEY = 0x20;    // VK_SPACE
inline constexpr std::uint32_t FROM_SYSTEM_FLAG = 4096;     // FORMAT_MESSAGE_FROM_SYSTEM
inline constexpr std::uint32_t SYSTEM_TEXT_CHARS = 256;

struct MouseInput {
    std::int32_t dx;
    std::int32_t dy;
    std::uint32_t mouse_data;
    std::uint32_t flags;
    std::uint32_t time;
    std::uintptr_t extra_info;
};

struct KeyboardInput {
    std::uint16_t vk;
    std::uint16_t scan;
    std::uint32_t flags;
    std::uint32_t time;
    std::uintptr_t extra_info;
};

struct InputRecord {
    std::uint32_t type;
    union {
        MouseInput mi;  // never written: the largest member, so the record has the system's size
        KeyboardInput ki;
    };
};

// What pressing keys needs: SendInput, GetLastError, FormatMessageW.
struct WinInputApi {
    std::uint32_t (*send_input)(std::uint32_t count, InputRecord* inputs, std::int32_t size);
    std::uint32_t (*get_last_error)();
    std::uint32_t (*format_message)(std::uint32_t flags, const void* source,
                                    std::uint32_t message_id, std::uint32_t language_id,
                                    char16_t* buffer, std::uint32_t size, void* arguments);
};

// What the foreground needs, each a thin wrapper of the system's calls.
struct WinWindowApi {
    void* (*foreground_window)();                       // GetForegroundWindow
    std::uint32_t (*window_process)(void* window);      // GetWindowThreadProcessId
    // QueryFullProcessImageNameW of the process; empty when it cannot be opened.
    std::u16string (*process_image)(std::uint32_t pid);
    // EnumWindows: the top-level windows, visible, without an owner (a program's own windows,
    // not its dialogs and tool windows).
    std::vector<void*> (*main_windows)();
    // ShowWindow(SW_RESTORE) when minimised, then SetForegroundWindow; false when refused.
    bool (*set_foreground)(void* window);
    // The integrity level of a process's token (its mandatory label's RID: 0x2000 medium,
    // 0x3000 high); INTEGRITY_UNREADABLE when the token cannot be read, as a process of higher
    // rights refuses; 0 for pid 0, our own process.
    std::int64_t (*process_integrity)(std::uint32_t pid);
};

inline constexpr std::int64_t INTEGRITY_UNREADABLE = -1;

// The real tables on Windows (user32_windows.cpp); null on every other system
// (user32_posix.cpp). Any thread.
const WinInputApi* system_win_input_api();
const WinWindowApi* system_win_window_api();

}  // namespace velanto
