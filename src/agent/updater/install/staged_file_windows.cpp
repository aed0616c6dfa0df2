#include "agent/updater/install/staged_file.h"

// Ours before windows.h, whose ERROR macro would break the log levels.
#include "agent/log/logsetup.h"
#include "agent/updater/update_error.h"

#include <windows.h>

#include <system_error>
#include <utility>

namespace velanto::detail {

namespace {

class Handle {
public:
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    HANDLE release() { return std::exchange(handle_, INVALID_HANDLE_VALUE); }

private:
    HANDLE handle_;
};

[[noreturn]] void fail(const std::filesystem::path& path, DWORD error) {
    throw std::system_error(static_cast<int>(error), std::system_category(), path.string());
}

}  // namespace

void write_new_file(const std::filesystem::path& path, unsigned /*mode*/,
                    const std::function<std::string_view()>& next_piece) {
    // CREATE_NEW fails on any existing entry; a reparse point of that name is not followed.
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) fail(path, GetLastError());
    for (std::string_view piece = next_piece(); !piece.empty(); piece = next_piece()) {
        while (!piece.empty()) {
            DWORD written = 0;
            const DWORD chunk =
                piece.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(piece.size());
            if (!WriteFile(file.get(), piece.data(), chunk, &written, nullptr) || written == 0)
                fail(path, GetLastError());
            piece.remove_prefix(written);
        }
    }
    if (!CloseHandle(file.release())) fail(path, GetLastError());
}

void make_private_dir(const std::filesystem::path& dir) {
    // The user's profile or the program's directory keeps its own access list; the directory
    // must only be new.
    std::error_code ec;
    if (!std::filesystem::create_directory(dir, ec) || ec)
        throw UpdateError("无法创建暂存目录 " + path_text(dir) + (ec ? ": " + ec.message() : ": 已存在"));
}

bool writable_by_others(const std::filesystem::path&) { return false; }

// Access lists are not read here: nothing is refused.
void refuse_shared_dir(const std::filesystem::path&) {}

}  // namespace velanto::detail
