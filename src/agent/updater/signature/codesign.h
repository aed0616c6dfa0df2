#pragma once
// The signing identity and signature of a macOS bundle, read with the system tool `codesign`
// (by its system path, never looked up on PATH). The accessibility permission is bound to the
// signing identity, so an update that changed it would silently withdraw the permission; the
// packaged program also installs only bundles that the publisher's team signed.

#include <filesystem>
#include <optional>
#include <string>

namespace velanto {

inline constexpr double CODESIGN_READ_TIMEOUT_S = 15;
inline constexpr double CODESIGN_VERIFY_TIMEOUT_S = 60;
inline constexpr char CODESIGN_TOOL[] = "/usr/bin/codesign";

// Tests only: `codesign` is the program at `tool` until called again with std::nullopt.
void override_codesign_tool(std::optional<std::filesystem::path> tool);

// The publisher's Apple team identifier that this build was given (VELANTO_MAC_TEAM_ID; the
// macOS packaging build requires one); empty without one.
std::string publisher_team_id();

// The code requirement that a bundle signed for distribution by `team_id` satisfies: a
// Developer ID Application certificate issued by Apple to that team.
std::string publisher_requirement(const std::string& team_id);

// The identities check_codesign_compat compares.
struct SigningIdentities {
    std::optional<std::string> current;   // the running bundle's
    std::optional<std::string> staged;    // the new bundle's
    std::optional<std::string> manifest;  // what the manifest declares
};

// Why the staged bundle may not replace the running one, or nothing. Known identities (present
// and not empty) must agree. The packaged application also demands both bundles' identities:
// a staged bundle without one (unsigned or ad-hoc signed) or a running one that cannot be read
// is refused. Pure.
std::optional<std::string> identity_refusal(const SigningIdentities& identities, bool packaged);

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

// Reads the running and the staged bundle's identities and throws UpdateError with
// identity_refusal's text when there is one; `packaged` as running_as_packaged_app().
// "update-apply" thread.
void check_codesign_compat(const std::filesystem::path& current_bundle,
                           const std::filesystem::path& staged_bundle,
                           const std::optional<std::string>& manifest_authority, bool packaged);

// Throws UpdateError unless `codesign` finds that the bundle satisfies
// publisher_requirement(team_id); an empty `team_id` (a build given none) passes no bundle.
// "update-apply" thread.
void verify_publisher(const std::filesystem::path& bundle, const std::string& team_id,
                      double timeout_s = CODESIGN_VERIFY_TIMEOUT_S);

}  // namespace velanto
