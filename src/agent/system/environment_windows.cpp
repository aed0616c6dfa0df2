/*
 * Reads the UTF-16 environment of Windows and hands it out as UTF-8. Names go in through wide(),
 * values come out through view() and utf16_to_utf8(), and the home directory is built on the
 * single-variable lookup.
 */
#include "agent/system/environment.h"

#include "agent/text/utf16.h"

#include <windows.h>

#include <string_view>

namespace velanto {

namespace {

// Windows wchar_t is a 16-bit unit, so the cast keeps the text as it is. The view owns nothing and
// is good only while the buffer lives.
std::u16string_view view(const wchar_t* text, std::size_t n) {
    return {reinterpret_cast<const char16_t*>(text), n};
}

std::wstring wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

}  // namespace

std::string environment_variable(const std::string& name) {
    const std::wstring key = wide(name);
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD n = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return {};
        // Too small a buffer: n is the size needed, with the terminator.
        if (n < value.size()) return utf16_to_utf8(view(value.data(), n));
        // A 300-character value first reports 301, then fits and reports 300. The loop asks again
        // because the value may have grown between the two calls.
        value.resize(n);
    }
}

std::map<std::string, std::string> process_environment() {
    std::map<std::string, std::string> env;
    wchar_t* block = GetEnvironmentStringsW();
    if (!block) return env;
    for (const wchar_t* entry = block; *entry; entry += wcslen(entry) + 1) {
        const std::u16string_view text = view(entry, wcslen(entry));
        // Names such as "=C:" (a drive's directory) begin with '=': look past the first character.
        const std::size_t equals = text.find(u'=', 1);
        if (equals == std::u16string_view::npos) continue;
        env.emplace(utf16_to_utf8(text.substr(0, equals)), utf16_to_utf8(text.substr(equals + 1)));
    }
    FreeEnvironmentStringsW(block);
    return env;
}

std::filesystem::path home_directory() {
    const std::string profile = environment_variable("USERPROFILE");
    // A u8string makes path read the bytes as UTF-8; a plain string would be read in the system's
    // code page.
    return std::filesystem::path(std::u8string(profile.begin(), profile.end()));
}

}  // namespace velanto
