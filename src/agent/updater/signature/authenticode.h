#pragma once
// The publisher check of a downloaded Windows program, before any of it runs: its Authenticode
// signature must verify and be made with the running program's signing key (a subject name alone
// can be had from any certificate authority). The system calls
// (WinVerifyTrust) sit behind WinTrustApi, filled by authenticode_windows.cpp and by tests.
// No Qt and no <windows.h> here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velanto {

// WinVerifyTrust's results that the check tells apart, under names of our own.
inline constexpr std::uint32_t TRUST_NO_SIGNATURE = 0x800B0100;        // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t TRUST_REVOCATION_OFFLINE = 0x80092013;  // CRYPT_E_REVOCATION_OFFLINE
inline constexpr std::uint32_t TRUST_NO_REVOCATION_CHECK =
    0x80092012;  // CRYPT_E_NO_REVOCATION_CHECK
inline constexpr std::uint32_t TRUST_REVOCATION_FAILURE = 0x800B010E;  // CERT_E_REVOCATION_FAILURE

struct TrustVerdict {
    std::uint32_t status = 0;  // 0: the signature verifies up to a trusted root
    // The signing certificate's subject (its distinguished name, UTF-8) whenever a signature
    // could be read, also when it does not verify; for messages only.
    std::optional<std::string> signer;
    // The signing certificate's public key (its algorithm, parameters and key bits, in hex), read
    // whenever the subject is: what the check compares. A renewed certificate that keeps its key
    // keeps passing.
    std::optional<std::string> signer_key;
};

struct WinTrustApi {
    // WinVerifyTrust without any user interface. Without `check_revocation` nothing is fetched
    // from the network.
    std::function<TrustVerdict(const std::filesystem::path& file, bool check_revocation)> verify;
    std::function<std::string(std::uint32_t status)> describe;  // the system's text
};

// The system's calls; null on a system without Authenticode.
const WinTrustApi* system_wintrust_api();

// Throws UpdateError unless `package` may run in place of `running`:
// - a signed running program: the package's signature verifies (revocation checked; when the
//   revocation servers cannot be reached it is checked without them) and its signing key equals
//   the running program's;
// - an unsigned running program (nothing to compare with): refused when it is the packaged
//   application (`packaged`), which is always signed when published; otherwise (development)
//   an unsigned package passes, a signature that is there but does not verify never does.
// `api` null: refused, no signature can be checked. Update threads.
void check_package_signature(const WinTrustApi* api, const std::filesystem::path& running,
                             const std::filesystem::path& package, bool packaged);

}  // namespace velanto
