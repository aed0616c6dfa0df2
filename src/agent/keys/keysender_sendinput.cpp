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

void WindowsKeyInjector::send_space() {
    InputRecord inputs[2] = {};
    inputs[0].type = KEYBOARD_INPUT_TYPE;
    inputs[0].ki.vk = SPACE_VIRTUAL_KEY;
    inputs[1].type = KEYBOARD_INPUT_TYPE;
    inputs[1].ki.vk = SPACE_VIRTUAL_KEY;
    inputs[1].ki.flags = KEY_UP_FLAG;
    const std::uint32_t sent = api_.send_input(2, inputs, sizeof(InputRecord));
    if (sent == 2) return;
    // Read before anything else can overwrite the thread's last error.
    const std::uint32_t error = api_.get_last_error();
    throw KeySendError("SendInput 失败（仅注入 " + std::to_string(sent) + "/2，系统错误 " +
                       std::to_string(error) + ": " + system_error_text(api_, error) +
                       "）。请确认：1) 本程序未被安全软件拦截；2) 前台窗口（播放器等）"
                       "不是以管理员身份运行");
}

}  // namespace velanto
