// Whether a Windows file or directory is open to other users, from owners and access lists as
// Windows reports them for typical places.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/files/file_owner_winapi.h"

using namespace velanto::winacl;

namespace {

constexpr char USER[] = "S-1-5-21-1-2-3-1001";
// Differs from USER only in the last number: another account under the same authority, which must
// still count as somebody else.
constexpr char OTHER_USER[] = "S-1-5-21-1-2-3-1002";
constexpr char USERS[] = "S-1-5-32-545";
constexpr char AUTHENTICATED_USERS[] = "S-1-5-11";
constexpr std::uint32_t FULL_CONTROL = 0x001F01FF;
constexpr std::uint32_t MODIFY = 0x001301BF;
constexpr std::uint32_t READ_EXECUTE = 0x001200A9;
constexpr std::uint8_t OBJECT_CONTAINER_INHERIT = 0x03;

// By default the entry applies to the place itself and is also inherited by what is in it. Rows
// that pass 0x0B add the bit 0x08, which leaves the place itself out, so such a grant does not
// make it writable.
AccessEntry allow(const char* sid, std::uint32_t mask, std::uint8_t flags = OBJECT_CONTAINER_INHERIT) {
    return {true, mask, flags, sid};
}
// Flags 0: the entry applies to the place itself and is not passed on.
AccessEntry deny(const char* sid, std::uint32_t mask) { return {false, mask, 0, sid}; }

// Entry order matters in the deny rows: a right denied first is not given back by a later allow,
// and a deny for everyone also covers a group. Denying only WRITE_DAC_RIGHT leaves the other write
// rights in MODIFY, so that row is still writable.
TEST(WindowsAccessList, OnlyThisUserTheSystemAndTheAdministratorsMayWrite) {
    constexpr char OWNED[] = "属于其他用户";
    constexpr char WRITABLE[] = "可被其他用户写入";
    // Shared by three rows that differ only in the owner, so a different verdict there can come
    // only from the owner check.
    const std::vector<AccessEntry> profile = {allow(SYSTEM_SID, FULL_CONTROL),
                                              allow(ADMINISTRATORS_SID, FULL_CONTROL),
                                              allow(USER, FULL_CONTROL)};
    const struct {
        const char* place;
        std::string owner;
        // No value and an empty list are opposites: without a list everyone has access, so the
        // place is writable, while an empty list grants nobody anything.
        std::optional<std::vector<AccessEntry>> entries;
        // No value means not open to others; otherwise the exact reason expected, ownership or
        // write access.
        std::optional<std::string> verdict;
    } cases[] = {
        {"the user's own profile", USER, profile, std::nullopt},
        {"installed by an administrator", ADMINISTRATORS_SID, profile, std::nullopt},
        {"Program Files",
         TRUSTED_INSTALLER_SID,
         std::vector<AccessEntry>{allow(TRUSTED_INSTALLER_SID, FULL_CONTROL),
                                  allow(SYSTEM_SID, MODIFY), allow(ADMINISTRATORS_SID, MODIFY),
                                  allow(USERS, READ_EXECUTE),
                                  allow(CREATOR_OWNER_SID, GENERIC_ALL_RIGHT, 0x0B)},
         std::nullopt},
        {"a folder made at the top of the system drive",
         USER,
         std::vector<AccessEntry>{allow(ADMINISTRATORS_SID, FULL_CONTROL), allow(SYSTEM_SID, FULL_CONTROL),
                                  allow(USERS, READ_EXECUTE), allow(AUTHENTICATED_USERS, MODIFY)},
         WRITABLE},
        {"another user may only add files", USER,
         std::vector<AccessEntry>{allow(USER, FULL_CONTROL), allow(OTHER_USER, WRITE_DATA_RIGHT, 0)},
         WRITABLE},
        {"everyone may change the access list", USER,
         std::vector<AccessEntry>{allow(USER, FULL_CONTROL), allow(EVERYONE_SID, WRITE_DAC_RIGHT)},
         WRITABLE},
        {"owned by another user", OTHER_USER, profile, OWNED},
        {"no access list at all", USER, std::nullopt, WRITABLE},
        {"an empty access list", USER, std::vector<AccessEntry>{}, std::nullopt},
        {"an entry for children only", USER,
         std::vector<AccessEntry>{allow(USER, FULL_CONTROL), allow(USERS, MODIFY, 0x0B)}, std::nullopt},
        {"writing denied first", USER,
         std::vector<AccessEntry>{deny(AUTHENTICATED_USERS, WRITE_RIGHTS), allow(USER, FULL_CONTROL),
                                  allow(AUTHENTICATED_USERS, MODIFY)},
         std::nullopt},
        {"writing denied to everyone first", USER,
         std::vector<AccessEntry>{deny(EVERYONE_SID, WRITE_RIGHTS), allow(USERS, MODIFY)}, std::nullopt},
        {"a deny that leaves adding files open", USER,
         std::vector<AccessEntry>{deny(USERS, WRITE_DAC_RIGHT), allow(USERS, MODIFY)}, WRITABLE},
        {"reading and running only", USER,
         std::vector<AccessEntry>{allow(USER, FULL_CONTROL), allow(EVERYONE_SID, READ_EXECUTE)},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        // USER is the current user in every row, so an owner or entry with another SID is judged
        // against that one account.
        EXPECT_EQ(open_to_others({c.owner, c.entries}, USER), c.verdict);
    }
}

}  // namespace
