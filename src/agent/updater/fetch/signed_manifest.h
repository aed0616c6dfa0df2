#pragma once
// The manifest as the publisher signed it: its bytes and the detached signature served beside
// it (the manifest's address followed by ".minisig"), verified before a byte of the manifest
// reaches the JSON reader. Blocks; any thread with a QCoreApplication.

#include <optional>
#include <string>
#include <vector>

#include "agent/json/json.h"
#include "agent/updater/fetch/manifest.h"
#include "agent/updater/signature/minisign.h"

namespace velanto {

inline constexpr char MISSING_SIGNATURE_TEXT[] = "更新清单缺少发布方签名";

struct SignedManifest {
    Json manifest;                             // parsed, not yet validated
    std::optional<VerifiedSignature> signature;  // absent when no keys were given
};

// `url` + ".minisig".
std::string signature_url_for(const std::string& manifest_url);

// With keys: the manifest's bytes, then its signature, which must verify with one of `keys` and
// carry the signing time in its trusted comment (signed_at_s is then present); a signature the
// server does not have (404, 410) is UpdateError MISSING_SIGNATURE_TEXT, every other refusal a
// SignatureError. Without keys: the manifest alone, as fetch_manifest reads it.
// A failed request throws as fetch_manifest does.
SignedManifest fetch_signed_manifest(const std::string& url,
                                     const std::vector<MinisignPublicKey>& keys,
                                     double timeout_s = HTTP_TIMEOUT_S);

}  // namespace velanto
