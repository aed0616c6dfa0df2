/*
 * Supplies the real registry calls behind the Run key entry and creates that entry for Windows.
 * Text arrives as UTF-8 and is widened for the registry functions; status codes go back as the
 * system's words, with an empty string meaning success. Each call opens the key for itself and
 * closes it again.
 */
#include "agent/autostart/autostart.h"
#include "agent/autostart/autostart_runkey.h"
#include "agent/text/utf16.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

namespace velanto {

namespace {

std::wstring wide(const std::string& text) {
    // The first call only measures. Given an explicit length, it counts no terminator, and empty
    // text gives 0.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

std::string describe(LSTATUS status) {
    wchar_t* buffer = nullptr;
    // The system allocates the buffer here, which is why it is released with LocalFree once the
    // text is copied.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), length))
                              : "error " + std::to_string(status);
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string set_value(const std::string& name, const std::string& data) {
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise, asking only for the right to set
    // values.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, wide(RUN_KEY_PATH).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) return describe(status);
    const std::wstring value = wide(data);
    // The size is in bytes and includes the terminator: 10 characters make 22 bytes.
    status = RegSetValueExW(key, wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::string() : describe(status);
}

std::string delete_value(const std::string& name) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, wide(RUN_KEY_PATH).c_str(), 0, KEY_SET_VALUE, &key);
    // With no key there is no value either, so the entry is already gone.
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) return describe(status);
    status = RegDeleteValueW(key, wide(name).c_str());
    RegCloseKey(key);
    return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND ? std::string() : describe(status);
}

}  // namespace

RunKeyCalls system_run_key_calls() { return {&set_value, &delete_value}; }

std::unique_ptr<Autostart> make_autostart() { return std::make_unique<RunKeyAutostart>(system_run_key_calls()); }

}  // namespace velanto
