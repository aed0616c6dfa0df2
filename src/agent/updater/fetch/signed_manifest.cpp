/*
 * Fetches the manifest and its detached signature in two requests and has the signature verified
 * over the raw body. The body stays an unchanged string until then, because the signature covers
 * its exact bytes; parsing comes last. An empty key list skips the signature and takes the plain
 * manifest.
 */
#include "agent/updater/fetch/signed_manifest.h"

#include "agent/updater/fetch/download.h"
#include "agent/updater/fetch/http_client.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

// The signature file's bytes; a file past the bound is refused before it is all read.
std::string fetch_signature(const std::string& url, double timeout_s) {
    std::string body;
    detail::HttpSink sink;
    sink.on_data = [&body](std::string_view piece) {
        // Keeps at most one byte beyond the bound, enough to tell a full file from one too long. A
        // call that returns leaves the body within the bound, so the subtraction cannot wrap in
        // the next.
        body.append(piece.substr(0, MAX_SIGNATURE_FILE_BYTES + 1 - body.size()));
        if (body.size() > MAX_SIGNATURE_FILE_BYTES)
            throw SignatureError(SignatureError::Kind::malformed,
                                 "更新清单的签名文件格式错误：文件过大");
    };
    try {
        detail::http_get({url, timeout_s, {}, MANIFEST_DEADLINE_S, {}}, sink);
    } catch (const detail::HttpError& e) {
        if (e.status() == 404 || e.status() == 410) throw UpdateError(MISSING_SIGNATURE_TEXT);
        throw;
    }
    return body;
}

}  // namespace

std::string signature_url_for(const std::string& manifest_url) {
    return manifest_url + ".minisig";
}

SignedManifest fetch_signed_manifest(const std::string& url,
                                     const std::vector<MinisignPublicKey>& keys,
                                     double timeout_s) {
    if (keys.empty()) return {fetch_manifest(url, timeout_s), std::nullopt};
    const std::string body = fetch_manifest_body(url, timeout_s);
    const std::string signature = fetch_signature(signature_url_for(url), timeout_s);
    SignedManifest result;
    result.signature = verify_minisign(body, signature, keys);
    if (!result.signature->signed_at_s)
        throw SignatureError(SignatureError::Kind::malformed,
                             "更新清单签名的可信注释中没有签名时间（timestamp:），无法判断是否为重放的旧清单");
    result.manifest = parse_manifest_body(body);
    return result;
}

}  // namespace velanto
