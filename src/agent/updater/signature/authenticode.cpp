/*
 * Decides whether a downloaded package may replace the running program by comparing two verdicts
 * from the same WinTrustApi. The package is verified first, with revocation, and once more without
 * it if the revocation state stays unknown. The running program's verdict then picks the branch:
 * unsigned means there is no key to compare, otherwise the package must verify and carry the same
 * key. Returning normally means accepted; each refusal is an UpdateError.
 */
#include "agent/updater/signature/authenticode.h"

#include <cstdio>

#include "agent/log/logsetup.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

constexpr char KEPT[] = "；已保留现有版本";

std::string status_text(const WinTrustApi& api, std::uint32_t status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(status));
    std::string text = api.describe ? api.describe(status) : std::string();
    // System messages usually end in a line break, which would split the sentence that the text is
    // put into.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text.empty() ? std::string(code) : text + " (" + code + ")";
}

[[noreturn]] void refuse(const std::string& detail) {
    throw UpdateError("更新包签名校验未通过：" + detail + KEPT);
}

bool revocation_unknown(std::uint32_t status) {
    return status == TRUST_REVOCATION_OFFLINE || status == TRUST_NO_REVOCATION_CHECK ||
           status == TRUST_REVOCATION_FAILURE;
}

}  // namespace

void check_package_signature(const WinTrustApi* api, const std::filesystem::path& running,
                             const std::filesystem::path& package, bool packaged) {
    if (!api) refuse("此系统无法校验 Authenticode 签名");
    TrustVerdict verdict = api->verify(package, true);
    if (revocation_unknown(verdict.status)) {
        // Show machines are often offline: an unreachable revocation server does not block the
        // update, a certificate known to be revoked does.
        log_warning("无法确认更新包证书的吊销状态（" + status_text(*api, verdict.status) +
                    "），按未吊销处理");
        // The second verdict replaces the first entirely, so a bad signature still fails below
        // with its own status.
        verdict = api->verify(package, false);
    }
    const TrustVerdict current = api->verify(running, false);
    if (current.status == TRUST_NO_SIGNATURE) {
        if (packaged) refuse("当前版本是未签名的打包程序，无法确认更新包的发布方");
        if (verdict.status != 0 && verdict.status != TRUST_NO_SIGNATURE)
            refuse(status_text(*api, verdict.status));
        return;
    }
    if (verdict.status != 0) refuse(status_text(*api, verdict.status));
    // Two absent optionals compare equal, so without this test two unreadable keys would count as
    // the same key.
    if (!current.signer_key) refuse("无法读取当前版本的签名证书");
    if (verdict.signer_key != current.signer_key)
        throw UpdateError("更新包的签名证书与当前版本的不是同一密钥（当前版本=" +
                          current.signer.value_or("未知") + "；更新包=" +
                          verdict.signer.value_or("未知") + "）" + KEPT);
}

}  // namespace velanto
