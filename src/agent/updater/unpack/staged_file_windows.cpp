#include "agent/updater/unpack/staged_file.h"

// Ours before windows.h, whose ERROR macro would break the log levels.
#include "agent/files/app_paths.h"
#include "agent/files/file_owner.h"
#include "agent/updater/update_error.h"

#include <windows.h>
#include <sddl.h>

#include <string>
#include <system_error>
#include <utility>
#include <vector>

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

// The security identifier of the user this process runs as, in its text form ("S-1-5-21-…").
std::wstring current_user_sid() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "OpenProcessToken");
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "GetTokenInformation");
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "ConvertSidToStringSidW");
    std::wstring sid(text);
    LocalFree(text);
    return sid;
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
    // Created with its access list in one step: protected from what the parent would pass on,
    // full access for this user, the system and the administrators, inherited by everything
    // inside. CreateDirectoryW takes no existing name, a link or junction included.
    DWORD error = 0;
    try {
        const std::wstring sddl = L"D:P(A;OICI;FA;;;" + current_user_sid() +
                                  L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                  &descriptor, nullptr))
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "ConvertStringSecurityDescriptorToSecurityDescriptorW");
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        if (!CreateDirectoryW(dir.c_str(), &attributes)) error = GetLastError();
        LocalFree(descriptor);
    } catch (const std::system_error& e) {
        throw UpdateError("无法创建暂存目录 " + path_text(dir) + ": " + e.what());
    }
    if (error == ERROR_ALREADY_EXISTS)
        throw UpdateError("无法创建暂存目录 " + path_text(dir) + ": 已存在");
    if (error != 0)
        throw UpdateError("无法创建暂存目录 " + path_text(dir) + ": " +
                          std::system_category().message(static_cast<int>(error)));
}

// Owned by another user, or an access list entry lets another write (file_owner_winapi.h).
bool writable_by_others(const std::filesystem::path& dir) { return open_to_other_users(dir).has_value(); }

void refuse_shared_dir(const std::filesystem::path& dir) {
    if (writable_by_others(dir))
        throw UpdateError("程序所在目录 " + path_text(dir) +
                          " 可被其他用户写入，为安全起见不自动更新，请手动下载安装新版本");
}

}  // namespace velanto::detail
