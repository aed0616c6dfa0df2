/*
 * Writes a file and flushes it to the disk with Win32 calls, then renames it over its target. A
 * caller fills a second name through write_synced and calls replace_synced only once that returned
 * an empty text. A failure comes back as the path and the system's message.
 */
#include "agent/files/durable_file.h"

#include "agent/files/app_paths.h"

#include <windows.h>

#include <system_error>

namespace velanto::detail {

namespace {

std::string reason(const std::filesystem::path& path, DWORD error) {
    return path_text(path) + ": " + std::system_category().message(static_cast<int>(error));
}

}  // namespace

std::string write_synced(const std::filesystem::path& path, std::string_view bytes) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return reason(path, GetLastError());
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so content goes in pieces of at most 256 MiB: 600 MiB
        // goes as 256, 256 and 88.
        const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
        if (!WriteFile(file, bytes.data(), chunk, &written, nullptr) || written == 0) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            return reason(path, error);
        }
        bytes.remove_prefix(written);
    }
    if (!FlushFileBuffers(file)) {
        // Read before CloseHandle, which may replace the thread's last error.
        const DWORD error = GetLastError();
        CloseHandle(file);
        return reason(path, error);
    }
    if (!CloseHandle(file)) return reason(path, GetLastError());
    return {};
}

std::string replace_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    // WRITE_THROUGH: the call returns once the rename is on the disk.
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return reason(to, GetLastError());
    return {};
}

}  // namespace velanto::detail
