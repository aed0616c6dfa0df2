// The periodic loop and one check: version, manifest, comparison, platform, then either the
// reuse of a package already downloaded or a wait for a safe window and a verified download.
#include <QDateTime>

#include <filesystem>
#include <system_error>

#include "agent/log/logsetup.h"
#include "agent/log/shown_text.h"
#include "agent/updater/fetch/download.h"
#include "agent/updater/fetch/manifest.h"
#include "agent/updater/fetch/signed_manifest.h"
#include "agent/updater/orchestrator_shared.h"
#include "agent/updater/state/accepted_signature.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

// A package already in the download directory that matches the asset, or nothing.
std::optional<std::filesystem::path> have_valid_asset(const Json& asset) {
    // Checks run from cheap to costly: existence, size, then a hash of the whole file. A missing
    // field, a wrong type or a read error counts as no match, which leads to a download instead of
    // a failed check.
    try {
        const auto name = asset.at("asset").get<std::string>();
        const std::filesystem::path candidate = asset_path(updates_dir(), name);
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
        const auto size = std::filesystem::file_size(candidate, ec);
        // The error code is tested first: on failure file_size returns the largest unsigned value,
        // which the cast would turn into -1.
        if (ec || static_cast<std::int64_t>(size) != asset.at("size").get<std::int64_t>())
            return std::nullopt;
        if (hash_file(candidate) != asset.at("sha256").get<std::string>()) return std::nullopt;
        return candidate;
    } catch (...) {
        return std::nullopt;
    }
}

// An absent or non-text authority stays distinct from an empty one, unlike in text_or_empty, where
// both become an empty string.
std::optional<std::string> authority_of(const Json& asset) {
    const auto it = asset.find("codesign_authority");
    if (it == asset.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string text_or_empty(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

constexpr FailureWords CHECK_FAILURE{"更新检查失败: ", "更新检查异常", "更新检查异常: "};

}  // namespace

SignedManifest AgentUpdater::Shared::fetch_manifest_as_signed(const std::string& url) {
    SignedManifest fetched = fetch_signed_manifest(url, options.update_keys);
    // An unsigned manifest is returned without validation, which choose_manifest does later. For a
    // signed one validation comes first, so a malformed manifest reaches neither
    // accept_signing_time nor the callback. Any throw here ends the check.
    if (fetched.signature) {
        validate_manifest(fetched.manifest);
        accept_signing_time(*fetched.signature->signed_at_s, QDateTime::currentSecsSinceEpoch());
        log_info("更新清单的发布方签名有效（密钥 ID " + fetched.signature->key_id + "）");
        if (callbacks.on_signature) callbacks.on_signature(*fetched.signature);
    }
    return fetched;
}

void AgentUpdater::Shared::warn_if_stale(std::int64_t signed_at_s) {
    constexpr std::int64_t DAY_S = 86400;
    // Integer division drops the part day: an age of 2678399 seconds gives 30 and no warning, one
    // second more gives 31 and warns. A signing time ahead of the clock gives zero or less and
    // stays silent.
    const std::int64_t age_days = (QDateTime::currentSecsSinceEpoch() - signed_at_s) / DAY_S;
    if (age_days <= STALE_SIGNATURE_DAYS) return;
    const std::string message = "更新清单的发布方签名已是 " + std::to_string(age_days) +
                                " 天前的（" + detail::iso_local_text(signed_at_s, 0) +
                                "），服务器可能停在旧的发布上，请向发布方确认";
    log_warning(message);
    deliver(UpdateStale{signed_at_s, age_days, message});
}

// The interval counts from the end of a check, not from its start. With the default timings the
// first check comes after 15 seconds and the next one 21600 seconds after the previous has
// finished.
void AgentUpdater::Shared::loop() {
    if (stop.wait_for(options.timings.first_check_delay_s)) return;
    while (!stop.is_set()) {
        check_and_download(false, std::nullopt, false);
        if (stop.wait_for(options.timings.check_interval_s)) return;
    }
}

void AgentUpdater::Shared::check_and_download(bool manual, const std::optional<Json>& manifest,
                                              bool from_server) {
    // The lock is held through the whole check, including the wait for a safe window and the
    // download. A periodic or pushed check that meets it is dropped without an event; only a
    // manual one gets an answer.
    std::unique_lock lock(check_lock, std::try_to_lock);
    if (!lock.owns_lock()) {
        if (manual) deliver_none("正在检查更新，请稍候再试");
        return;
    }
    if (options.update_keys.empty() && !unsigned_warned.exchange(true))
        log_warning("本程序未内置发布方公钥：更新清单不经发布方签名校验");
    if (const auto failure = failure_of([&] { check_inner(manual, manifest, from_server); }, CHECK_FAILURE))
        deliver(UpdateFailed{manual, *failure});
}

void AgentUpdater::Shared::check_inner(bool manual, const std::optional<Json>& pushed,
                                       bool from_server) {
    const std::string& app_version = options.app_version;
    // A running version that is not numeric can't be compared, so the check ends here, before any
    // network access.
    const auto running = ver_tuple(Json(app_version));
    if (!running) {
        log_info("当前为开发版本 v" + app_version + "，跳过更新检查");
        if (manual) deliver_none("当前为开发版本 v" + app_version + "，已跳过自动更新检查");
        return;
    }
    const Json manifest = choose_manifest(pushed);
    if (!offers_newer(manual, manifest, *running)) return;
    reuse_or_download(manual, manifest, from_server);
}

Json AgentUpdater::Shared::choose_manifest(const std::optional<Json>& pushed) {
    // With publisher keys a pushed manifest is only a hint: what it says is never acted on, the
    // signed manifest is fetched from the server instead.
    Json manifest;
    // A pushed manifest is used directly only when no publisher keys are set. In every other case
    // the manifest comes from the chosen server, and an empty address ends the check with an
    // error.
    if (pushed && options.update_keys.empty()) {
        manifest = *pushed;
    } else {
        if (pushed) log_info("收到服务端推送的新版本通知，从服务器获取签名的更新清单");
        const std::string url = manifest_url_for(callbacks.server_url_fn());
        if (url.empty()) throw UpdateError("尚未选择服务器线路，无法检查更新");
        SignedManifest fetched = fetch_manifest_as_signed(url);
        if (fetched.signature) warn_if_stale(*fetched.signature->signed_at_s);
        manifest = std::move(fetched.manifest);
    }
    // Covers pushed and unsigned manifests, which have not been validated yet; a signed one passes
    // through a second time.
    validate_manifest(manifest);
    return manifest;
}

bool AgentUpdater::Shared::offers_newer(bool manual, const Json& manifest, const VersionTuple& running) {
    const std::string& app_version = options.app_version;
    const std::string version = manifest.at("version").get<std::string>();
    const auto offered = ver_tuple(manifest.at("version"));
    if (!offered) {
        log_info("清单版本 '" + version + "' 非数字版本，跳过");
        if (manual) deliver_none("清单版本号为开发版本，已跳过");
        return false;
    }
    // The comparison is strict, so an equal version counts as up to date and an older one is never
    // offered as a downgrade.
    if (!(running < *offered)) {
        clean_download_dir(updates_dir(), std::nullopt);  // nothing left to install
        log_info("当前已是最新版本 v" + app_version + "（清单 v" + version + "）");
        if (manual) deliver_none("当前已是最新版本 v" + app_version);
        return false;
    }
    return true;
}

void AgentUpdater::Shared::reuse_or_download(bool manual, const Json& manifest, bool from_server) {
    const std::string version = manifest.at("version").get<std::string>();
    const std::string notes = text_or_empty(manifest, "notes");
    log_info("发现新版本 v" + version + (notes.empty() ? std::string() : "：" + shown_text(notes)) +
             "（来源: " + (from_server ? "服务端推送" : "轮询") + "）");

    // A configured key replaces the detected one. No key at all is treated like a manifest without
    // a package for this platform: the user is told to install by hand.
    const std::optional<std::string> key = options.platform_key ? options.platform_key : platform_key();
    const std::optional<Json> asset = key ? select_asset(manifest, *key) : std::nullopt;
    // The asset's name is passed along because have_valid_asset looks for that very file further
    // down. Without an asset no name is kept.
    clean_download_dir(updates_dir(),
                       asset ? std::optional(text_or_empty(*asset, "asset")) : std::nullopt);
    if (!asset) {
        deliver(UpdateFailed{manual, "发现新版本 v" + version + "，但当前平台没有自动更新包，请手动下载安装",
                             version});
        return;
    }

    // The download always works against the manifest that the chosen server serves, also for
    // a pushed one; without a server there is nothing to download from.
    const std::string manifest_url = manifest_url_for(callbacks.server_url_fn());
    // This precedes the reuse below, so even a package already on disk is not offered while no
    // server is chosen.
    if (manifest_url.empty()) throw UpdateError("尚未选择服务器线路，无法检查更新");

    if (const auto path = have_valid_asset(*asset)) {
        Ready record{version, notes, *path, authority_of(*asset), text_or_empty(*asset, "sha256")};
        // The record is stored before the event goes out, so an apply made in answer to the event
        // finds it.
        set_ready(record);
        deliver(UpdateAvailable{version, notes, false, record});
        return;
    }

    // No record is attached, which tells this event from the reuse case above; the flag is true
    // when the download has to wait for a safe window.
    deliver(UpdateAvailable{version, notes, !safety_ok()});
    if (!safety_ok()) {
        log_info("发现新版本 v" + version + "，等待演出空闲后下载");
        while (!stop.is_set() && !safety_ok()) stop.wait_for(options.timings.window_poll_s);
        // The wait ends either on a safe window or on a stop, so the flag is read again to tell
        // them apart.
        if (stop.is_set()) return;
    }

    DownloadOptions download;
    // A manifest fetched during the download passes the same signature, validation and
    // signing-time steps as the first one, so on_signature may be called more than once in a
    // single check.
    download.fetch_fn = [this](const std::string& url) { return fetch_manifest_as_signed(url).manifest; };
    download.newer_than = options.app_version;
    download.on_progress = [this, version](int percent) { deliver(UpdateProgress{version, percent}); };
    // `asset` can only hold a value when `key` does, so `key` can be dereferenced here.
    const DownloadResult result = download_verified(manifest_url, *key, updates_dir(), download);

    // The record is built from the download's result and not from the manifest checked earlier, so
    // that version, path and digest describe the same file. A result without an asset object
    // becomes an empty object, which gives no authority.
    const Json result_asset = result.asset.is_object() ? result.asset : Json::object();
    Ready record{result.version, result.notes, result.path, authority_of(result_asset), result.sha256};
    set_ready(record);
    deliver(UpdateDownloaded{result.size, record});
}

}  // namespace velanto
