// Windows: the real SendInput, GetLastError and FormatMessageW behind WinInputApi.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "agent/keys/keysender_sendinput.h"

#include <windows.h>

#include <cstddef>

namespace velanto {

// Our records go to SendInput as they are, so they must match the system's field for field.
static_assert(sizeof(InputRecord) == sizeof(INPUT));
static_assert(offsetof(InputRecord, type) == offsetof(INPUT, type));
static_assert(offsetof(InputRecord, ki) == offsetof(INPUT, ki));
static_assert(sizeof(KeyboardInput) == sizeof(KEYBDINPUT));
static_assert(offsetof(KeyboardInput, vk) == offsetof(KEYBDINPUT, wVk));
static_assert(offsetof(KeyboardInput, scan) == offsetof(KEYBDINPUT, wScan));
static_assert(offsetof(KeyboardInput, flags) == offsetof(KEYBDINPUT, dwFlags));
static_assert(offsetof(KeyboardInput, time) == offsetof(KEYBDINPUT, time));
static_assert(offsetof(KeyboardInput, extra_info) == offsetof(KEYBDINPUT, dwExtraInfo));
static_assert(sizeof(MouseInput) == sizeof(MOUSEINPUT));
static_assert(KEYBOARD_INPUT_TYPE == INPUT_KEYBOARD);
static_assert(KEY_UP_FLAG == KEYEVENTF_KEYUP);
static_assert(EXTENDED_KEY_FLAG == KEYEVENTF_EXTENDEDKEY);
static_assert(SPACE_VIRTUAL_KEY == VK_SPACE);
static_assert(FROM_SYSTEM_FLAG == FORMAT_MESSAGE_FROM_SYSTEM);
static_assert(sizeof(wchar_t) == sizeof(char16_t));

namespace {

std::uint32_t send_input(std::uint32_t count, InputRecord* inputs, std::int32_t size) {
    return SendInput(count, reinterpret_cast<LPINPUT>(inputs), size);
}

std::uint32_t get_last_error() { return GetLastError(); }

std::uint32_t format_message(std::uint32_t flags, const void* source, std::uint32_t message_id,
                             std::uint32_t language_id, char16_t* buffer, std::uint32_t size,
                             void* arguments) {
    return FormatMessageW(flags, source, message_id, language_id,
                          reinterpret_cast<LPWSTR>(buffer), size,
                          static_cast<va_list*>(arguments));
}

const WinInputApi SYSTEM_API{&send_input, &get_last_error, &format_message};

}  // namespace

const WinInputApi* system_win_input_api() { return &SYSTEM_API; }

}  // namespace velanto
