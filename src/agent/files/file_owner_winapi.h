#pragma once
// Whether a Windows file or directory is open to other users, decided from its owner and its
// access list as the system reports them (file_owner_windows.cpp reads them). Portable; tests
// run it on lists of their own. No <windows.h> here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velanto::winacl {

// The rights that let a holder change a file or what a directory holds, under names of our own.
inline constexpr std::uint32_t WRITE_DATA_RIGHT = 0x00000002;     // FILE_WRITE_DATA, FILE_ADD_FILE
inline constexpr std::uint32_t APPEND_DATA_RIGHT = 0x00000004;    // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t DELETE_CHILD_RIGHT = 0x00000040;   // FILE_DELETE_CHILD
inline constexpr std::uint32_t WRITE_DAC_RIGHT = 0x00040000;      // WRITE_DAC
inline constexpr std::uint32_t WRITE_OWNER_RIGHT = 0x00080000;    // WRITE_OWNER
inline constexpr std::uint32_t GENERIC_ALL_RIGHT = 0x10000000;    // GENERIC_ALL
inline constexpr std::uint32_t GENERIC_WRITE_RIGHT = 0x40000000;  // GENERIC_WRITE
inline constexpr std::uint32_t WRITE_RIGHTS = WRITE_DATA_RIGHT | APPEND_DATA_RIGHT |
                                             DELETE_CHILD_RIGHT | WRITE_DAC_RIGHT |
                                             WRITE_OWNER_RIGHT | GENERIC_ALL_RIGHT |
                                             GENERIC_WRITE_RIGHT;
inline constexpr std::uint8_t INHERIT_ONLY_FLAG = 0x08;  // INHERIT_ONLY_ACE: for children only

// Security identifiers in their text form.
inline constexpr char EVERYONE_SID[] = "S-1-1-0";
inline constexpr char SYSTEM_SID[] = "S-1-5-18";
inline constexpr char ADMINISTRATORS_SID[] = "S-1-5-32-544";
inline constexpr char TRUSTED_INSTALLER_SID[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr char CREATOR_OWNER_SID[] = "S-1-3-0";
inline constexpr char OWNER_RIGHTS_SID[] = "S-1-3-4";

struct AccessEntry {
    bool allow = true;  // false: a deny entry
    std::uint32_t mask = 0;
    std::uint8_t flags = 0;
    std::string sid;
};

struct AccessList {
    std::string owner;
    // In the system's order; absent: no access list at all, which lets everyone in.
    std::optional<std::vector<AccessEntry>> entries;
};

// Why users other than `user_sid`, the system, the administrators and the system's installer
// could change the object: "属于其他用户" (owned by another, who may always rewrite its access
// list) or "可被其他用户写入" (an entry lets another write, not cancelled by an earlier deny
// entry); nothing when only those could. Entries for children only are skipped.
std::optional<std::string> open_to_others(const AccessList& list, const std::string& user_sid);

}  // namespace velanto::winacl
