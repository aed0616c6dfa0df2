#pragma once
// The signing identity and signature of a macOS bundle, read with the system tool `codesign`
// (looked up on PATH). The accessibility permission is bound to the signing identity, so an
// update that changed it would silently withdraw the permission.

#include <filesystem>
#include <optional>
#include <string>

namespace velanto {

inline constexpr double CODESIGN_READ_TIMEOUT_S = 15;
inline constexpr double CODESIGN_VERIFY_TIMEOUT_S = 60;

// The first "Authority=…" line of `codesign -dvv`'s error output, trimmed; absent without one.
std::optional<std::string> parse_authority(const std::optional<std::string>& codesign_stderr);

// The bundle's signing identity; absent when unsigned, ad-hoc signed, or when the tool cannot be
// started or runs past `timeout_s` (then killed). Never throws. "update-apply" thread.
std::optional<std::string> codesign_authority(const std::filesystem::path& bundle,
                                              double timeout_s = CODESIGN_READ_TIMEOUT_S);

// Throws UpdateError unless `codesign --verify --deep --strict` accepts the bundle.
// "update-apply" thread.
void verify_codesign(const std::filesystem::path& bundle,
                     double timeout_s = CODESIGN_VERIFY_TIMEOUT_S);

// Throws UpdateError when the known identities of the running bundle, the staged bundle and the
// manifest's declaration (an empty text counts as none) are not all the same. Fewer than two
// known: nothing to compare. "update-apply" thread.
void check_codesign_compat(const std::filesystem::path& current_bundle,
                           const std::filesystem::path& staged_bundle,
                           const std::optional<std::string>& manifest_authority);

}  // namespace velanto
