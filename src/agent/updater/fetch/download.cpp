/*
 * Delivers an update package only once its digest matches the manifest and a second manifest fetch
 * still agrees. download_verified drives each round: fetch and validate the manifest, pick the
 * asset, check free space, stream into a ".part" file, hash that file, fetch the manifest again,
 * then rename. A mismatch starts the next round, while an exception leaves the loop and PartFile
 * cleans up. stream_download and fetch_manifest_body both give http_get callbacks that stop a
 * transfer by throwing. Calls share no variables, but the same asset name in one directory means
 * the same files on disk.
 */
#include "agent/updater/fetch/download.h"

#include <QFile>

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>
#include <vector>

#include "agent/files/app_paths.h"
#include "agent/log/logsetup.h"
#include "agent/updater/fetch/free_space.h"
#include "agent/updater/fetch/http_client.h"
#include "agent/updater/fetch/sha256.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

constexpr qint64 HASH_PIECE_BYTES = 1048576;

// Going through std::u8string makes the path read the bytes as UTF-8; a plain narrow string would
// be read in the native encoding, which on Windows need not be UTF-8.
std::filesystem::path utf8_path(const std::string& name) {
    return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// Needs `total` above 0, which on_data checks first. Fractions are cut off, so 199 of 200 gives 99
// and 100 appears only when everything has arrived. Above INT64_MAX / 100 the product would
// overflow, hence the floating-point branch.
int percent_of(std::int64_t received, std::int64_t total) {
    if (received >= total) return 100;
    if (received <= INT64_MAX / 100) return static_cast<int>(received * 100 / total);
    return static_cast<int>(static_cast<double>(received) * 100.0 / static_cast<double>(total));
}

// Removes the temporary file however an attempt ends; a failure to remove it is ignored.
class PartFile {
public:
    explicit PartFile(std::filesystem::path path) : path_(std::move(path)) {}
    ~PartFile() {
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    // A copy would remove the same path a second time, possibly after the name was in use again.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The reference points into `object`, which must outlive it; a missing key or a value that is not
// a string throws.
const std::string& text_of(const Json& object, const char* name) {
    return object.at(name).get_ref<const std::string&>();
}

// The check found a newer version; the manifest the download works with must still name one.
void refuse_downgrade(const Json& manifest, const std::string& running) {
    const std::string& version = text_of(manifest, "version");
    const auto offered = ver_tuple(manifest.at("version"));
    const auto current = ver_tuple(Json(running));
    // Both versions must be readable and the offered one strictly greater; an equal or unreadable
    // version falls through to the throw.
    if (offered && current && *current < *offered) return;
    throw UpdateError("下载时服务器提供的清单版本 v" + version + " 不比当前版本 v" + running +
                      " 新，已拒绝（不接受降级或重装）");
}

}  // namespace

std::filesystem::path updates_dir() {
    return app_data_dir() / "updates";
}

std::filesystem::path asset_path(const std::filesystem::path& dir, const std::string& name) {
    std::filesystem::path base = dir.lexically_normal();
    if (!base.has_filename()) base = base.parent_path();  // "dir/" -> "dir"
    // With base "d/updates", "../x" gives parent "d" and "sub/x" gives "d/updates/sub", so both
    // are refused; an absolute name replaces the base altogether. An empty name or "." keeps the
    // right parent but has no filename, which the second test catches.
    const std::filesystem::path joined = (base / utf8_path(name)).lexically_normal();
    if (joined.parent_path() != base || !joined.has_filename())
        throw UpdateError("更新包文件名非法，会写到下载目录之外");
    return joined;
}

void clean_download_dir(const std::filesystem::path& dir, const std::optional<std::string>& keep) {
    namespace fs = std::filesystem;
    std::optional<fs::path> kept;
    try {
        if (keep) kept = asset_path(dir, *keep).filename();
    } catch (const UpdateError&) {
        // A name that would leave the directory keeps nothing inside it.
    }
    std::error_code ec;
    // Collected first and removed afterwards, because it is unspecified whether a running
    // directory iterator notices removals.
    std::vector<fs::path> unnamed;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (kept && it->path().filename() == *kept) continue;
        std::error_code type_ec;
        // symlink_status looks at the link itself, so a link to a directory is removed as a link.
        // An entry whose type cannot be read stays.
        if (!fs::is_directory(it->symlink_status(type_ec)) && !type_ec) unnamed.push_back(it->path());
    }
    for (const fs::path& path : unnamed) {
        // Only a removal that really happened is logged; one that fails does not keep the loop
        // from the next path.
        if (fs::remove(path, ec) && !ec)
            log_info("已删除下载目录中清单未列出的文件: " + path_text(path.filename()));
    }
}

std::string hash_file(const std::filesystem::path& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("无法读取文件 " + path_text(path) + ": " +
                                 file.errorString().toStdString());
    Sha256 hash;
    std::vector<char> piece(HASH_PIECE_BYTES);
    qint64 n = 0;
    // read() gives 0 at the end of the file and a negative number on an error, so `n` outlives the
    // loop to tell the two apart.
    while ((n = file.read(piece.data(), HASH_PIECE_BYTES)) > 0)
        hash.add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    if (n < 0)
        throw std::runtime_error("无法读取文件 " + path_text(path) + ": " +
                                 file.errorString().toStdString());
    return hash.hex();
}

Json fetch_manifest(const std::string& url, double timeout_s, double deadline_s) {
    return parse_manifest_body(fetch_manifest_body(url, timeout_s, deadline_s));
}

std::string fetch_manifest_body(const std::string& url, double timeout_s, double deadline_s) {
    std::string body;
    detail::HttpSink sink;
    // Earlier calls threw if the body passed the limit, so the subtraction cannot wrap. With a
    // limit of 10 and 8 bytes held, a 5-byte piece adds 3, and the resulting 11 triggers the
    // throw.
    sink.on_data = [&body](std::string_view piece) {
        // At most one byte past the limit is ever kept.
        body.append(
            piece.substr(0, static_cast<std::size_t>(MAX_MANIFEST_BYTES + 1) - body.size()));
        if (static_cast<std::int64_t>(body.size()) > MAX_MANIFEST_BYTES)
            throw UpdateError("清单体积超过上限");
    };
    detail::http_get({url, timeout_s, {{"Accept", "application/json"}}, deadline_s, {}}, sink);
    return body;
}

// For example, a base of 60 s and a floor of 50000 bytes/s give 1000000 bytes 60 + 20 = 80 s. A
// negative size counts as 0; the floor is a divisor and must not be 0.
double DownloadPace::deadline_s(std::int64_t size) const {
    return base_s + static_cast<double>(std::max<std::int64_t>(size, 0)) / floor_bytes_per_s;
}

// The file is opened in on_start, so a request that fails before a successful response leaves
// `dest` untouched. http_get blocks until the transfer is over, which keeps the locals captured by
// reference alive for both callbacks.
void stream_download(const std::string& url, const std::filesystem::path& dest,
                     std::int64_t expected_size, const ProgressFn& on_progress, double timeout_s,
                     const DownloadPace& pace) {
    QFile file(dest);
    std::int64_t total = 0;
    std::int64_t received = 0;
    // Below every real percentage, so that 0 is reported too.
    int last_percent = -1;
    // The server's bytes stop at the announced size: the digest only judges them afterwards.
    auto too_large = [&] {
        return UpdateError("下载失败：服务器发送的数据超过清单声明的大小（" +
                           std::to_string(expected_size) + " 字节）");
    };
    auto write_failure = [&] {
        return std::runtime_error("无法写入 " + path_text(dest) + ": " +
                                  file.errorString().toStdString());
    };

    detail::HttpSink sink;
    sink.on_start = [&](const std::optional<std::string>& content_length) {
        total = expected_size;
        if (content_length) {
            const auto length = detail::parse_content_length(*content_length);
            if (!length)
                throw detail::HttpError("下载失败：Content-Length 不是整数（" + *content_length +
                                        "）");
            if (expected_size > 0 && *length > expected_size) throw too_large();
            // A declared length of 0 leaves `expected_size` as the base for progress.
            if (*length != 0) total = *length;
        }
        // A fresh file: a link planted at the name is removed, never followed (NewOnly creates
        // exclusively). Unbuffered: each piece goes to the file as it comes.
        std::error_code ec;
        // An error here is not checked: if the entry is still there, the NewOnly open fails and
        // reports it.
        std::filesystem::remove(dest, ec);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
            throw write_failure();
    };
    sink.on_data = [&](std::string_view piece) {
        // Compared with what is left, before writing: at 90 of 100 bytes, a piece of 11 is refused
        // and none of it reaches the file.
        if (expected_size > 0 && static_cast<std::int64_t>(piece.size()) > expected_size - received)
            throw too_large();
        if (file.write(piece.data(), static_cast<qint64>(piece.size())) !=
            static_cast<qint64>(piece.size()))
            throw write_failure();
        received += static_cast<std::int64_t>(piece.size());
        if (!on_progress || total <= 0) return;
        const int percent = percent_of(received, total);
        // Many pieces fall within one percent; the callback hears only changes.
        if (percent == last_percent) return;
        last_percent = percent;
        try {
            on_progress(percent);
        } catch (...) {
            // The display of progress never stops a download.
        }
    };
    const double deadline_s = pace.deadline_s(expected_size);
    detail::http_get({url, timeout_s, {}, deadline_s,
                      "下载超时：更新包（" + std::to_string(expected_size) + " 字节）未能在 " +
                          std::to_string(static_cast<long long>(std::ceil(deadline_s))) +
                          " 秒内下载完，已放弃"},
                     sink);
    file.close();
    // Checked after the explicit close, since an error met while closing in the destructor would
    // go unnoticed.
    if (file.error() != QFileDevice::NoError) throw write_failure();
}

DownloadResult download_verified(const std::string& manifest_url, const std::string& asset_key,
                                 const std::filesystem::path& dest_dir,
                                 const DownloadOptions& options) {
    const FetchFn fetch = options.fetch_fn ? options.fetch_fn : [](const std::string& url) {
        return fetch_manifest(url);
    };
    const StreamFn stream =
        options.stream_fn
            ? options.stream_fn
            : [](const std::string& url, const std::filesystem::path& dest, std::int64_t size,
                 const ProgressFn& progress) { stream_download(url, dest, size, progress); };
    // Comes before the rounds because the ".part" file is created directly in this directory.
    std::filesystem::create_directories(dest_dir);

    std::string last_error = "下载校验失败";
    for (int n = 1; n <= options.max_rounds; ++n) {
        const Json first = fetch(manifest_url);
        validate_manifest(first);
        // Repeated each round, as every round works from a freshly fetched manifest.
        if (!options.newer_than.empty()) refuse_downgrade(first, options.newer_than);
        const std::optional<Json> asset = select_asset(first, asset_key);
        if (!asset) throw UpdateError("清单中没有当前平台（" + asset_key + "）的更新包");
        const std::filesystem::path dest = asset_path(dest_dir, text_of(*asset, "asset"));
        // Scoped to the round: `continue`, an exception or the return all destroy it. After the
        // rename the ".part" name is gone and the removal finds nothing.
        const PartFile part(std::filesystem::path(dest) += ".part");
        const std::int64_t size = asset->at("size").get<std::int64_t>();
        require_free_space(dest_dir, static_cast<std::uintmax_t>(size), "下载更新包");

        stream(asset_url(first, *asset, manifest_url), part.path(), size, options.on_progress);

        // Hashes what is on disk, so the check also covers the writing and a replaced stream
        // function.
        const std::string digest = hash_file(part.path());
        if (digest != text_of(*asset, "sha256")) {
            last_error = "sha256 校验失败（第 " + std::to_string(n) + " 轮，实际 " +
                         digest.substr(0, 12) + "…）";
            log_warning("更新包校验失败，将重下: " + last_error);
            continue;
        }
        const Json second = fetch(manifest_url);
        validate_manifest(second);
        const std::optional<Json> again = select_asset(second, asset_key);
        // The asset may have vanished, or its digest or the version changed; in each case the file
        // just verified belongs to an outdated manifest.
        if (!again || text_of(*again, "sha256") != text_of(*asset, "sha256") ||
            text_of(second, "version") != text_of(first, "version")) {
            last_error = "下载期间发布方更新了清单（第 " + std::to_string(n) + " 轮）";
            log_warning(last_error + "，将重下");
            continue;
        }
        // Both names lie in one directory, so this needs no copy. It replaces an older file at
        // `dest`, and a failure throws.
        std::filesystem::rename(part.path(), dest);
        log_info("更新包下载完成: " + path_text(dest.filename()) + " v" +
                 text_of(first, "version") + "（" + std::to_string(size) + " 字节）");

        DownloadResult result;
        result.path = dest;
        result.version = text_of(first, "version");
        result.sha256 = digest;
        result.size = size;
        if (const auto notes = first.find("notes"); notes != first.end() && notes->is_string())
            result.notes = *notes;
        result.asset = *asset;
        return result;
    }
    // Reached after the last failed round, or at once with `max_rounds` below 1, when the initial
    // `last_error` text is shown.
    throw UpdateError("更新下载失败（已尝试 " + std::to_string(options.max_rounds) + " 轮）：" +
                      last_error);
}

}  // namespace velanto
