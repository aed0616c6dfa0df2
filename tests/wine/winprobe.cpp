// A small Windows program that the child-process and installation tests start: "report <file>"
// writes what it was given (its arguments, directory, two variables, whether it has a console,
// its own file and that file's size) to <file> in UTF-8, one item per line, after writing
// "leaked" to the handle named by VELANTO_PROBE_HANDLE, should it have been inherited; "echo"
// writes to both streams and exits 3; "sleep" waits 30 s; "window" shows a window in front for
// up to 30 s, as another program would.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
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
    if (mode == L"window") {
        WNDCLASSW type{};
        type.lpfnWndProc = DefWindowProcW;
        type.hInstance = GetModuleHandleW(nullptr);
        type.lpszClassName = L"velanto-winprobe";
        RegisterClassW(&type);
        HWND window = CreateWindowExW(0, type.lpszClassName, L"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                                      320, 200, nullptr, nullptr, type.hInstance, nullptr);
        SetForegroundWindow(window);
        const DWORD start = GetTickCount();
        MSG message;
        while (GetTickCount() - start < 30000) {
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
            Sleep(5);
        }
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
    wchar_t launcher[256] = {};
    text += "launcher=" +
            (GetEnvironmentVariableW(L"VELANTO_LAUNCHER_ARCHIVE_FILE", launcher, 256) ? utf8(launcher)
                                                                                      : std::string("(none)")) +
            "\n";
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    text += "self=" + utf8(self) + "\n";
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (GetFileAttributesExW(self, GetFileExInfoStandard, &data)) text += "size=" + std::to_string(data.nFileSizeLow) + "\n";
    // A handle value the parent did not pass on names nothing here, or one of our own objects:
    // the parent checks that its file stayed empty.
    wchar_t handle[32] = {};
    if (GetEnvironmentVariableW(L"VELANTO_PROBE_HANDLE", handle, 32)) {
        DWORD ignored = 0;
        WriteFile(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(handle, nullptr, 10))), "leaked", 6,
                  &ignored, nullptr);
    }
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
