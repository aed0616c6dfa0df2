#include "agent/files/file_owner_winapi.h"

#include <map>

namespace velanto::winacl {

namespace {

bool trusted(const std::string& sid, const std::string& user_sid) {
    return sid == user_sid || sid == SYSTEM_SID || sid == ADMINISTRATORS_SID ||
           sid == TRUSTED_INSTALLER_SID || sid == CREATOR_OWNER_SID;
}

}  // namespace

std::optional<std::string> open_to_others(const AccessList& list, const std::string& user_sid) {
    if (!trusted(list.owner, user_sid)) return "属于其他用户";
    if (!list.entries) return "可被其他用户写入";
    // The system reads deny entries before the allow entries that follow them.
    std::map<std::string, std::uint32_t> denied;
    for (const AccessEntry& entry : *list.entries) {
        if (entry.flags & INHERIT_ONLY_FLAG) continue;
        if (!entry.allow) {
            denied[entry.sid] |= entry.mask;
            continue;
        }
        // The owner's rights follow the owner, checked above.
        if (trusted(entry.sid, user_sid) || entry.sid == OWNER_RIGHTS_SID) continue;
        const std::uint32_t blocked = denied[entry.sid] | denied[EVERYONE_SID];
        if (entry.mask & WRITE_RIGHTS & ~blocked) return "可被其他用户写入";
    }
    return std::nullopt;
}

}  // namespace velanto::winacl
