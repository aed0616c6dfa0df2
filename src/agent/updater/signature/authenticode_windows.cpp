// Windows: Authenticode through WinVerifyTrust, the signer's certificate read from its provider
// data.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "agent/updater/signature/authenticode.h"

#include <windows.h>
// After <windows.h>:
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <string>

#include "agent/text/utf16.h"

namespace velanto {

// The header repeats these values to stay free of <windows.h>; a mistyped one stops the build
// here.
static_assert(TRUST_NO_SIGNATURE == static_cast<std::uint32_t>(TRUST_E_NOSIGNATURE));
static_assert(TRUST_REVOCATION_OFFLINE == static_cast<std::uint32_t>(CRYPT_E_REVOCATION_OFFLINE));
static_assert(TRUST_NO_REVOCATION_CHECK == static_cast<std::uint32_t>(CRYPT_E_NO_REVOCATION_CHECK));
static_assert(TRUST_REVOCATION_FAILURE == static_cast<std::uint32_t>(CERT_E_REVOCATION_FAILURE));

namespace {

// wchar_t is 16 bits wide on Windows and holds UTF-16, so the text can be viewed as char16_t
// without conversion.
std::string utf8(const std::wstring& text) {
    return utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(text.data()), text.size()));
}

// The full distinguished name of the certificate's subject ("CN=…, O=…, C=…").
std::optional<std::string> subject_of(PCCERT_CONTEXT cert) {
    const DWORD type = CERT_X500_NAME_STR;
    // With no buffer the call returns the length needed, counting the final NUL: "CN=A" gives 5,
    // and the name is cut back to 4 below. A length of 1 is just the NUL, so there is no subject.
    DWORD size = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, type, nullptr, 0);
    if (size <= 1) return std::nullopt;
    std::wstring name(size, L'\0');
    size = CertNameToStrW(X509_ASN_ENCODING, &cert->pCertInfo->Subject, type, name.data(), size);
    name.resize(size > 0 ? size - 1 : 0);  // without the final NUL
    return utf8(name);
}

// Two lowercase digits a byte, high half first: 0x3A becomes "3a". Equal bytes therefore give
// equal text, which lets keys be compared as strings.
void add_hex(std::string& text, const BYTE* bytes, DWORD size) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (DWORD i = 0; i < size; ++i) {
        text += HEX[bytes[i] >> 4];
        text += HEX[bytes[i] & 0xF];
    }
}

// The certificate's public key: algorithm, its parameters and the key bits.
std::string key_of(PCCERT_CONTEXT cert) {
    const CERT_PUBLIC_KEY_INFO& info = cert->pCertInfo->SubjectPublicKeyInfo;
    std::string text = info.Algorithm.pszObjId ? info.Algorithm.pszObjId : "";
    // The colons keep the three parts apart, so bytes cannot move from the parameters to the key
    // bits and still give the same text.
    text += ':';
    add_hex(text, info.Algorithm.Parameters.pbData, info.Algorithm.Parameters.cbData);
    text += ':';
    add_hex(text, info.PublicKey.pbData, info.PublicKey.cbData);
    return text;
}

// The signer's own certificate, when a signature could be read.
PCCERT_CONTEXT signing_certificate(HANDLE state) {
    CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(state);
    if (!data) return nullptr;
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
    if (!signer) return nullptr;
    CRYPT_PROVIDER_CERT* cert = WTHelperGetProvCertFromChain(signer, 0);
    // The certificate belongs to the provider state and is not freed here; the pointer is good
    // only until that state is closed.
    return cert ? cert->pCert : nullptr;
}

// Runs in two halves around one WINTRUST_DATA: the first call verifies and leaves its state open,
// the certificate is read from that state, and the second call releases it. `path`, `info` and
// `data` must stay alive and in place throughout, since the structures point at one another.
TrustVerdict verify(const std::filesystem::path& file, bool check_revocation) {
    const std::wstring path = file.wstring();
    WINTRUST_FILE_INFO info{};
    info.cbStruct = sizeof info;
    info.pcwszFilePath = path.c_str();

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = check_revocation ? WTD_REVOKE_WHOLECHAIN : WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // Without the revocation check, URL retrieval is limited to the local cache, which keeps this
    // mode off the network.
    data.dwProvFlags =
        check_revocation ? WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT : WTD_CACHE_ONLY_URL_RETRIEVAL;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const HWND no_window = static_cast<HWND>(INVALID_HANDLE_VALUE);
    TrustVerdict verdict;
    verdict.status = static_cast<std::uint32_t>(WinVerifyTrust(no_window, &action, &data));
    // The state can exist even when the status is a failure, so the signer is also read for a
    // signature that does not verify.
    if (data.hWVTStateData) {
        if (PCCERT_CONTEXT cert = signing_certificate(data.hWVTStateData)) {
            verdict.signer = subject_of(cert);
            verdict.signer_key = key_of(cert);
        }
    }
    // The state stays allocated until this call, so no return may be placed between the two. Its
    // result is ignored; the verdict keeps the first call's status.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(no_window, &action, &data);
    return verdict;
}

std::string describe(std::uint32_t status) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and expects the address of the pointer,
    // hence the cast; LocalFree releases it. IGNORE_INSERTS leaves placeholders such as %1 alone,
    // as no arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, status, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::string text = length ? utf8(std::wstring(buffer, length)) : std::string();
    if (buffer) LocalFree(buffer);
    return text;
}

}  // namespace

const WinTrustApi* system_wintrust_api() {
    static const WinTrustApi api{&verify, &describe};
    return &api;
}

}  // namespace velanto
