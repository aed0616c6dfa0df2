#pragma once
// The orchestrator's state, shared by the updater and its threads: a thread keeps it alive
// for as long as it runs, whatever happens to the AgentUpdater that started it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/updater/fetch/manifest.h"
#include "agent/updater/fetch/signed_manifest.h"
#include "agent/updater/orchestrator.h"

namespace velanto {

struct AgentUpdater::Shared : std::enable_shared_from_this<AgentUpdater::Shared> {
    Shared(Callbacks c, Options o, std::shared_ptr<SystemInstaller> i)
        : callbacks(std::move(c)), options(std::move(o)), installer(std::move(i)) {}

    const Callbacks callbacks;
    const Options options;
    const std::shared_ptr<SystemInstaller> installer;  // never null

    CancelFlag stop;                       // set once, never cleared
    std::atomic<bool> periodic_alive{false};
    std::mutex check_lock;                 // only ever tried
    std::atomic<bool> action_busy{false};  // taken on the UI thread, released by the worker
    std::atomic<bool> unsigned_warned{false};  // the warning about unsigned manifests, once
    std::atomic<bool> offer_busy{false};       // one pushed manifest handled at a time

    mutable std::mutex ready_mutex;
    std::optional<Ready> ready;

    // Runs `body` on a detached thread with that name; false when no thread could start.
    bool spawn(const std::string& name, std::function<void(Shared&)> body);

    void deliver(const UpdateEvent& event);
    bool safety_ok();
    // The user's own action answered with "update_none".
    void deliver_none(const std::string& message);
    // Takes the action lock, or says that another installation or rollback runs.
    bool take_action_lock();
    void set_ready(std::optional<Ready> record);
    // The manifest at `url`, signed by one of the publisher keys when there are any; a signed
    // one is validated and its signing time accepted (accept_signing_time) before it returns.
    SignedManifest fetch_manifest_as_signed(const std::string& url);
    // A freeze warning when the accepted signature is older than STALE_SIGNATURE_DAYS.
    void warn_if_stale(std::int64_t signed_at_s);
    RestartSteps restart_steps();

    // orchestrator_check.cpp
    void loop();
    void check_and_download(bool manual, const std::optional<Json>& manifest, bool from_server);
    void check_inner(bool manual, const std::optional<Json>& manifest, bool from_server);
    // The manifest to act on, validated: the pushed one, or the one the chosen server serves.
    Json choose_manifest(const std::optional<Json>& pushed);
    // Whether the manifest offers a version newer than the running one; says why not to a
    // manual check.
    bool offers_newer(bool manual, const Json& manifest, const VersionTuple& running);
    // A package already downloaded, or a wait for a safe window and a verified download.
    void reuse_or_download(bool manual, const Json& manifest, bool from_server);

    // orchestrator_actions.cpp: the failure event, delivered once the action lock is free so
    // that a retry from the failure's dialog is never refused as busy.
    UpdateFailed apply_worker(const Ready& record);
    UpdateFailed rollback_worker();
};

// What an update action says when it fails: the warning's start for an UpdateError, the error
// line for anything else, and the start of the message then.
struct FailureWords {
    const char* warning;
    const char* error;
    const char* message;
};

// Runs `body`; the message of what it threw, logged as `words` say, or nothing when it returned.
std::optional<std::string> failure_of(const std::function<void()>& body, const FailureWords& words);

}  // namespace velanto
