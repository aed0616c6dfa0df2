#pragma once
// The update orchestrator: when to look for an update, when a package may be downloaded, and
// when an installation or a rollback may start. A download may run by itself, an installation
// only after the user confirmed it, and neither during a show. It knows nothing of the window:
// it reports every stage as an event through the callbacks it is given.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/clock/scheduler.h"
#include "agent/json/json.h"
#include "agent/net/server_address.h"
#include "agent/system/version.h"
#include "agent/updater/install/system_installer.h"
#include "agent/updater/signature/minisign.h"
#include "agent/updater/signature/update_keys.h"
#include "agent/updater/update_events.h"

namespace velanto {

inline constexpr int FIRST_CHECK_DELAY_S = 15;
inline constexpr int CHECK_INTERVAL_S = 21600;
inline constexpr int WINDOW_POLL_S = 5;
// A manifest signed longer ago than this (by the machine's clock) is a freeze warning: the
// publisher re-signs at least every two weeks, so a month leaves one missed re-signing before
// the window says so. A warning, not a refusal: a show machine's clock may be wrong.
inline constexpr int STALE_SIGNATURE_DAYS = 30;

struct UpdaterCallbacks {
    std::function<void(const UpdateEvent&)> emit_fn;  // update events; any thread
    std::function<bool()> safety_ok;              // the safety rule as the window sees it
    std::function<ServerAddress()> server_url_fn;  // the server address chosen in the window
    std::function<void()> on_before_restart;      // optional: last work before a restart
    // Optional: each manifest signature that verified, on the checking thread.
    std::function<void(const VerifiedSignature&)> on_signature;
};

// Real values by default; tests shorten them.
struct UpdaterTimings {
    double first_check_delay_s = FIRST_CHECK_DELAY_S;
    double check_interval_s = CHECK_INTERVAL_S;
    double window_poll_s = WINDOW_POLL_S;
};

struct UpdaterOptions {
    std::string app_version = APP_VERSION;
    // Checks as this platform would; absent: the running system's key.
    std::optional<std::string> platform_key;
    // This system's installer (make_system_installer); absent: none, as on a system without one.
    std::shared_ptr<SystemInstaller> installer;
    UpdaterTimings timings;
    // The publisher keys a manifest must be signed with; empty: manifests are taken unsigned
    // (and the log says so once).
    std::vector<MinisignPublicKey> update_keys = builtin_update_keys();
};

class AgentUpdater {
public:
    using Callbacks = UpdaterCallbacks;
    using Timings = UpdaterTimings;
    using Options = UpdaterOptions;

    using Ready = UpdateReady;

    // UI thread, once per process, before the window is built.
    AgentUpdater(Callbacks callbacks, Options options = {});
    ~AgentUpdater();
    AgentUpdater(const AgentUpdater&) = delete;
    AgentUpdater& operator=(const AgentUpdater&) = delete;

    // ---- UI thread; each returns at once ----
    void start();  // the periodic thread "update-check", unless one is alive
    void stop();   // for good: waiting checks end without an event
    void request_manual_check();                 // thread "update-check-manual"
    void offer_server_manifest(const Json& manifest);  // thread "update-offer"
    bool apply();             // true when the installation was accepted (thread "update-apply")
    bool request_rollback();  // true when the rollback was accepted (thread "update-rollback")

    // ---- any thread ----
    bool safety_ok();  // the callback's answer; a failing callback counts as unsafe
    std::optional<std::filesystem::path> previous_install() const;
    void mark_healthy();
    std::optional<Ready> ready() const;
    const std::string& app_version() const;

    // One check and download; raises nothing. Runs on the calling thread (update threads and
    // the headless check command).
    void check_and_download(bool manual = false, std::optional<Json> manifest = std::nullopt,
                            bool from_server = false);

private:
    struct Shared;

    std::shared_ptr<Shared> shared_;  // threads keep it alive past the updater
};

}  // namespace velanto
