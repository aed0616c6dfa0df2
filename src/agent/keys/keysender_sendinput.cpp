#include "agent/keys/keysender_sendinput.h"

#include <string>
#include <string_view>

#include "agent/keys/keysender_errors.h"
#include "agent/text/text.h"
#include "agent/text/utf16.h"

namespace velanto {

namespace {

// The system's text for an error number, white space trimmed; empty when it has none.
std::string system_error_text(const WinInputApi& api, std::uint32_t error) {
    char16_t buffer[SYSTEM_TEXT_CHARS] = {};
    api.format_message(FROM_SYSTEM_FLAG, nullptr, error, 0, buffer, SYSTEM_TEXT_CHARS,
                       nullptr);
    std::size_t length = 0;
    while (length < SYSTEM_TEXT_CHARS && buffer[length] != 0) ++length;
    return std::string(trim(utf16_to_utf8(std::u16string_view(buffer, length))));
}

}  // namespace

void WindowsKeyInjector::send_chord(const KeyChord& chord) {
    constexpr int MOST_EVENTS = 2 * MODIFIER_COUNT + 2;
    InputRecord inputs[MOST_EVENTS] = {};
    std::uint32_t count = 0;
    const auto add = [&](const KeyCodes& codes, bool up) {
        InputRecord& input = inputs[count++];
        input.type = KEYBOARD_INPUT_TYPE;
        input.ki.vk = codes.windows_vk;
        input.ki.flags = (up ? KEY_UP_FLAG : 0) | (codes.windows_extended ? EXTENDED_KEY_FLAG : 0);
    };
    for (int i = 0; i < MODIFIER_COUNT; ++i)
        if (chord.modifiers & modifier_at(i)) add(modifier_codes(modifier_at(i)), false);
    const std::uint32_t modifiers = count;
    add(key_codes(chord), false);
    add(key_codes(chord), true);
    for (std::uint32_t i = modifiers; i-- > 0;) {
        inputs[count] = inputs[i];
        inputs[count++].ki.flags |= KEY_UP_FLAG;
    }
    const std::uint32_t sent = api_.send_input(count, inputs, sizeof(InputRecord));
    if (sent == count) return;
    // Read before anything else can overwrite the thread's last error.
    const std::uint32_t error = api_.get_last_error();
    // The key went down when sent > modifiers and came up when sent > modifiers + 1; the
    // modifier i went down when sent > i and came up when sent > count - 1 - i.
    InputRecord release[MODIFIER_COUNT + 1] = {};
    std::uint32_t held = 0;
    if (sent == modifiers + 1) release[held++] = inputs[modifiers + 1];
    for (std::uint32_t i = modifiers; i-- > 0;)
        if (sent > i && sent <= count - 1 - i) {
            release[held] = inputs[i];
            release[held++].ki.flags |= KEY_UP_FLAG;
        }
    if (held > 0) api_.send_input(held, release, sizeof(InputRecord));
    throw KeySendError("SendInput 失败（仅注入 " + std::to_string(sent) + "/" + std::to_string(count) +
                       "，系统错误 " + std::to_string(error) + ": " + system_error_text(api_, error) +
                       "）。请确认：1) 本程序未被安全软件拦截；2) 前台窗口（播放器等）"
                       "不是以管理员身份运行");
}

}  // namespace velanto
