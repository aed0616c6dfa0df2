/*
 * Forwards both Windows swaps unchanged to the shared executable-swap routines, so the Windows
 * names add no behaviour of their own.
 */
#include "agent/updater/install/windows_install.h"

namespace velanto {

namespace fs = std::filesystem;

void replace_windows(const fs::path& exe, const fs::path& new_exe, const HandOver& hand) {
    replace_executable(exe, new_exe, hand);
}

void rollback_windows(const fs::path& exe, const HandOver& hand) { rollback_executable(exe, hand); }

}  // namespace velanto
