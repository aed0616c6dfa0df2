#pragma once
// The publisher keys this build trusts for update manifests, from the cache variable
// VELANTO_UPDATE_PUBLIC_KEYS (one key, or two while a key is being replaced). Without any, the
// build installs updates that no publisher signed, and says so in its log.

#include <vector>

#include "agent/updater/signature/minisign.h"

namespace velanto {

// Any thread.
std::vector<MinisignPublicKey> builtin_update_keys();

}  // namespace velanto
