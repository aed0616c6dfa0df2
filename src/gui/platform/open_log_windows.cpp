// Windows: the shell's open action behind WinShellApi.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "gui/platform/open_log.h"

#include <windows.h>
#include <shellapi.h>

namespace velanto {

namespace {

const WinShellApi SYSTEM_API{
    [](const std::filesystem::path& target) {
        HINSTANCE result =
            ShellExecuteW(nullptr, nullptr, target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        return reinterpret_cast<std::intptr_t>(result);
    },
};

}  // namespace

const WinShellApi* system_win_shell_api() { return &SYSTEM_API; }

}  // namespace velanto
