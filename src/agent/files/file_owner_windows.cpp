/*
 * Reads a file's owner and access list from the system and copies them into a winacl::AccessList,
 * with identifiers as text. The verdict itself is left to winacl::open_to_others, which compares
 * them with the user of this process.
 */
#include "agent/files/file_owner.h"

#include "agent/files/file_owner_winapi.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

namespace velanto {

namespace {

std::string sid_text(PSID sid) {
    LPSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidA(sid, &text)) return {};
    // Copied first, because the system allocated the text and LocalFree takes it back.
    std::string result(text);
    LocalFree(text);
    return result;
}

std::string current_user_sid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    // This call is expected to fail and only reports the size, as the identifier behind TOKEN_USER
    // varies in length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size ? size : 1);
    std::string sid;
    if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        sid = sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
    CloseHandle(token);
    return sid;
}

}  // namespace

std::optional<std::string> open_to_other_users(const std::filesystem::path& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                              nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return std::nullopt;  // the reader reports it
    winacl::AccessList list;
    list.owner = sid_text(owner);
    // A null list lets everyone in, so entries stays absent; a list with no entries becomes an
    // empty vector, which lets no one in.
    if (dacl) {
        list.entries.emplace();
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* raw = nullptr;
            if (!GetAce(dacl, i, &raw)) continue;
            const auto* header = static_cast<const ACE_HEADER*>(raw);
            // Allowed and denied entries share their layout; object and callback entries do not
            // occur on files.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
                continue;
            const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
            // Kept in the system's order, since a deny entry only cancels allow entries after it.
            // SidStart is just the first word of the identifier, which runs on behind the struct.
            list.entries->push_back({header->AceType == ACCESS_ALLOWED_ACE_TYPE, ace->Mask,
                                     header->AceFlags,
                                     sid_text(const_cast<DWORD*>(&ace->SidStart))});
        }
    }
    // owner and dacl point into this block, so it is freed only after both are copied.
    LocalFree(descriptor);
    return winacl::open_to_others(list, current_user_sid());
}

}  // namespace velanto
