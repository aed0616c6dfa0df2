#pragma once
// Files and paths as the Windows test cases use them: UTF-8 text for our interfaces, the wide
// names Windows keeps (path::string() would go through the ANSI code page and lose Chinese).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <windows.h>

namespace wintest {

// The directory of the test program, where the probe program is built beside it.
inline std::filesystem::path own_directory() {
    wchar_t own[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, own, MAX_PATH);
    return std::filesystem::path(own).parent_path();
}

inline std::filesystem::path probe_program() { return own_directory() / "velanto_winprobe.exe"; }

inline std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// The file's content once it exists (a probe writes its report whole, then renames it), or
// whatever is there after `timeout_ms`.
inline std::string read_when_there(const std::filesystem::path& file, DWORD timeout_ms) {
    const DWORD start = GetTickCount();
    while (!std::filesystem::exists(file) && GetTickCount() - start < timeout_ms) Sleep(20);
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace wintest
