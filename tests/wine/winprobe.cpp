// A small Windows program that the child-process test starts: "report <file>" writes what it
// was given (its arguments, directory, one variable, whether it has a console) to <file> in
// UTF-8, one item per line; "echo" writes to both streams and exits 3; "sleep" waits 30 s.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"echo") {
        std::fputs("out-data", stdout);
        std::fputs("err-data", stderr);
        return 3;
    }
    if (mode == L"sleep") {
        Sleep(30000);
        return 0;
    }
    if (mode != L"report" || argc < 3) return 2;
    std::string text;
    for (int i = 3; i < argc; ++i) text += "arg=" + utf8(argv[i]) + "\n";
    wchar_t dir[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, dir);
    text += "cwd=" + utf8(dir) + "\n";
    wchar_t value[256] = {};
    text += "value=" + (GetEnvironmentVariableW(L"VELANTO_PROBE_VALUE", value, 256) ? utf8(value) : std::string("(none)")) + "\n";
    text += std::string("console=") + (GetConsoleWindow() ? "yes" : "no") + "\n";
    // Written whole under another name, then renamed: the test never reads half a report.
    const std::wstring target = argv[2];
    const std::wstring part = target + L".part";
    HANDLE file = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    return MoveFileW(part.c_str(), target.c_str()) ? 0 : 5;
}
