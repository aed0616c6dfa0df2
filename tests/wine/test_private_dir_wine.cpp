// Directories on Windows' own security: the staging directory made with an access list of its
// own that lets only this user, the system and the administrators in, and the access lists read
// back to tell whether other users could write.
#include <filesystem>
#include <optional>
#include <string>

#include "agent/files/file_owner.h"
#include "agent/updater/unpack/staged_file.h"
#include "agent/updater/update_error.h"
#include "wine_files.h"
#include "wintest.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

using namespace velanto;
using namespace wintest;
namespace fs = std::filesystem;

namespace {

// The directory's access list in its text form ("D:P(A;OICI;FA;;;S-1-…)…").
std::string access_text(const fs::path& dir) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
        return "(unreadable)";
    LPSTR text = nullptr;
    std::string result = "(unconvertible)";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, &text, nullptr)) {
        result = text;
        LocalFree(text);
    }
    LocalFree(descriptor);
    return result;
}

// A directory created with the access list `sddl`.
bool make_with(const fs::path& dir, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr))
        return false;
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    const bool made = CreateDirectoryW(dir.c_str(), &attributes);
    LocalFree(descriptor);
    return made;
}

}  // namespace

WINTEST(a_staging_directory_is_new_and_closed_to_other_users) {
    const fs::path root = fs::temp_directory_path() / fs::path(u8"velanto 暂存");
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path staging = root / ".Velanto.exe.new-42";
    detail::make_private_dir(staging);
    CHECK(fs::is_directory(staging));
    // Wine keeps access lists as Unix permission bits and reports them back from those, so only
    // what survives that is checked here: nobody but this user and the system is let in.
    const std::string acl = access_text(staging);
    std::printf("  staging access list: %s\n", acl.c_str());
    CHECK(acl.find(";;;SY)") != std::string::npos);
    CHECK(acl.find(";;;WD)") == std::string::npos);
    CHECK(acl.find(";;;BU)") == std::string::npos);
    CHECK(acl.find(";;;AU)") == std::string::npos);
    CHECK(!open_to_other_users(staging).has_value());
    CHECK(!detail::writable_by_others(staging));
    bool refused = false;
    try {
        detail::refuse_shared_dir(staging);
    } catch (const UpdateError&) {
        refused = true;
    }
    CHECK(!refused);

    // The name is taken now: a second one fails instead of using it.
    std::string refusal;
    try {
        detail::make_private_dir(staging);
    } catch (const UpdateError& e) {
        refusal = e.what();
    }
    CHECK(refusal.find("已存在") != std::string::npos);

    // What another user may write is told apart as far as Wine reports it: a directory that
    // everyone may read is not open to others.
    const fs::path readable = root / "readable";
    CHECK(make_with(readable, L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)"));
    std::printf("  readable access list: %s\n", access_text(readable).c_str());
    CHECK(access_text(readable).find(";;;WD)") != std::string::npos);
    CHECK(!open_to_other_users(readable).has_value());
    fs::remove_all(root);
}
