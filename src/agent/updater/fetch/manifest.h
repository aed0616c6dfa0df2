#pragma once
// The update manifest without the network: the server's manifest URL, the version
// order, the platform key, the manifest's validation and the package's address. Pure functions;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json/json.h"
#include "agent/net/server_address.h"

namespace velanto {

inline constexpr int HTTP_TIMEOUT_S = 10;
// The whole manifest fetch: 1 MiB at 35 kB/s, while a server dripping a byte inside each wait
// would hold the check (and its lock) for days.
inline constexpr int MANIFEST_DEADLINE_S = 30;
inline constexpr int DOWNLOAD_TIMEOUT_S = 60;
// The whole package download: this much, plus the announced size at the floor rate below. A
// server that drips the package would otherwise hold the check (and its lock) for ever.
inline constexpr int DOWNLOAD_DEADLINE_BASE_S = 60;
inline constexpr std::int64_t DOWNLOAD_FLOOR_BYTES_PER_S = 65536;
inline constexpr std::int64_t MAX_MANIFEST_BYTES = 1048576;
inline constexpr int MAX_DOWNLOAD_ROUNDS = 3;

// The server's HTTP base followed by "/update/manifest.json"; empty for a blank address.
std::string manifest_url_for(const ServerAddress& server);

// A release version's numbers, ordered with operator< (1.1 < 1.1.0 < 1.9 < 1.10).
using VersionTuple = std::vector<std::uint64_t>;
// Absent for anything that is not a dotted run of decimal numbers: a development version.
// A number too large for 64 bits is absent too: no release is numbered that way, and cutting
// it down would make two different versions compare equal.
std::optional<VersionTuple> ver_tuple(const Json& s);

// "windows-x64", "macos-arm64", "linux-x86_64", ...; absent on other systems or architectures.
// Without arguments, those of the running system.
std::optional<std::string> platform_key(std::optional<std::string> plat = std::nullopt,
                                        std::optional<std::string> machine = std::nullopt);

// Returns `m` itself when it is a valid manifest; throws UpdateError naming the first fault.
const Json& validate_manifest(const Json& m);

// The asset object under `key`, when there is one.
std::optional<Json> select_asset(const Json& manifest, std::string_view key);

// The asset's own http(s) `url`, else its `asset` name resolved against the manifest's URL as a
// relative reference (a name with a scheme stands for itself).
std::string asset_url(const Json& manifest, const Json& asset, const std::string& manifest_url);

// A manifest response body to its JSON value, not yet validated: at most MAX_MANIFEST_BYTES,
// UTF-8 with an optional leading byte-order mark. Throws UpdateError.
Json parse_manifest_body(std::string_view body);

}  // namespace velanto
