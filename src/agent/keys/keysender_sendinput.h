#pragma once
// Pressing Space on Windows, as logic that builds and runs everywhere. The records below have
// the layout of the system's INPUT records (keysender_windows.cpp checks that against
// <windows.h>), so they go to SendInput as they are. The system calls are reached through
// WinInputApi, which tests fill with fakes.
// No <windows.h> and no Qt here: keysender_windows.cpp includes this file.

#include <cstdint>

#include "agent/keys/keysender_injector.h"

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

// user32/kernel32 calls with their system prototypes (UTF-16 text as char16_t).
struct WinInputApi {
    std::uint32_t (*send_input)(std::uint32_t count, InputRecord* inputs, std::int32_t size);
    std::uint32_t (*get_last_error)();
    std::uint32_t (*format_message)(std::uint32_t flags, const void* source,
                                    std::uint32_t message_id, std::uint32_t language_id,
                                    char16_t* buffer, std::uint32_t size, void* arguments);
};

// The real calls on Windows (keysender_windows.cpp); null on every other system
// (keysender_posix.cpp).
const WinInputApi* system_win_input_api();

class WindowsKeyInjector final : public KeyInjector {
public:
    explicit WindowsKeyInjector(const WinInputApi& api) : api_(api) {}
    // Modifiers down, key down, key up, modifiers up in reverse, in one SendInput call; throws
    // KeySendError when fewer than all events went in. After a short injection only the key-ups
    // of modifiers whose key-down went in are sent, so that none stays held.
    void send_chord(const KeyChord& chord) override;

private:
    const WinInputApi& api_;
};

}  // namespace velanto
