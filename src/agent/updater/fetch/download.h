#pragma once
// The package download with its double verification: the file's SHA-256 against the manifest,
// and a second fetch of the manifest after the download that must still name the same package
// and version. Everything blocks; any thread may call, and each call runs its own network
// access on the calling thread. Only the download directory is written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/json/json.h"
#include "agent/updater/fetch/manifest.h"

namespace velanto {

// app_data_dir() / "updates".
std::filesystem::path updates_dir();

// Where the asset named `name` goes: `dir` / name. Throws UpdateError unless that path's parent
// is `dir` itself, whatever the name holds.
std::filesystem::path asset_path(const std::filesystem::path& dir, const std::string& name);

// Removes every file and link in the download directory `dir` except the one named `keep` (none:
// every one), each with an info line: a file that the manifest does not name for this system is
// never used, and a program started beside it would load libraries of those names. Directories
// are left alone; failures are ignored. Update threads, under the check lock.
void clean_download_dir(const std::filesystem::path& dir, const std::optional<std::string>& keep);

// 64 lower-case hex digits of the file's SHA-256; throws std::runtime_error when it cannot be read.
std::string hash_file(const std::filesystem::path& path);

// The manifest's JSON value, not yet validated. Throws UpdateError for a body over the size
// limit or not JSON, std::runtime_error for the request (network, time-out, deadline, status).
Json fetch_manifest(const std::string& url, double timeout_s = HTTP_TIMEOUT_S,
                    double deadline_s = MANIFEST_DEADLINE_S);
// The manifest's bytes as served, at most MAX_MANIFEST_BYTES; throws as fetch_manifest does.
std::string fetch_manifest_body(const std::string& url, double timeout_s = HTTP_TIMEOUT_S,
                                double deadline_s = MANIFEST_DEADLINE_S);

using ProgressFn = std::function<void(int percent)>;

// The bound on a whole package download; tests shorten it.
struct DownloadPace {
    double base_s = DOWNLOAD_DEADLINE_BASE_S;
    double floor_bytes_per_s = DOWNLOAD_FLOOR_BYTES_PER_S;
    // base_s plus `size` bytes at the floor rate.
    double deadline_s(std::int64_t size) const;
};

// Writes the response body to `dest` (created anew once the response begins; an entry of that
// name, a link included, is removed first, never followed) as it
// arrives. Progress goes against Content-Length, or `expected_size` without one; what the
// callback throws is ignored. Throws UpdateError as soon as the body (or its Content-Length)
// runs past `expected_size` (when above 0), std::runtime_error when the transfer fails or has
// not ended by `pace`'s deadline for `expected_size`.
void stream_download(const std::string& url, const std::filesystem::path& dest,
                     std::int64_t expected_size, const ProgressFn& on_progress = {},
                     double timeout_s = DOWNLOAD_TIMEOUT_S, const DownloadPace& pace = {});

struct DownloadResult {
    std::filesystem::path path;
    std::string version;
    std::string sha256;
    std::int64_t size = 0;
    std::string notes;
    Json asset;
};

using FetchFn = std::function<Json(const std::string& url)>;
using StreamFn = std::function<void(const std::string& url, const std::filesystem::path& dest,
                                    std::int64_t expected_size, const ProgressFn& on_progress)>;

struct DownloadOptions {
    FetchFn fetch_fn;        // empty: fetch_manifest
    StreamFn stream_fn;      // empty: stream_download
    ProgressFn on_progress;  // handed to the stream function unchanged
    int max_rounds = MAX_DOWNLOAD_ROUNDS;
    // The running version: a manifest fetched for the download must name a newer release,
    // whatever the check before it was told. Empty: not compared.
    std::string newer_than;
};

// Up to max_rounds attempts; a digest mismatch or a manifest that changed meanwhile leads to
// the next one, every other failure propagates at once. No ".part" file is left behind.
DownloadResult download_verified(const std::string& manifest_url, const std::string& asset_key,
                                 const std::filesystem::path& dest_dir,
                                 const DownloadOptions& options = {});

}  // namespace velanto
