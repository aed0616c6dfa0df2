#pragma once
// What the updater reports: one struct per event kind, carried in one variant. to_json writes the
// record the probe prints, field for field as users' scripts read it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "agent/json/json.h"

namespace velanto {

// A verified package waiting for the user's confirmation.
struct UpdateReady {
    std::string version;
    std::string notes;
    std::filesystem::path path;
    std::optional<std::string> codesign_authority;
    std::string sha256;  // the manifest's digest of the package; never in an event record
};

// Nothing to install; `message` says why.
struct UpdateNone {
    bool manual = false;  // the answer to the user's own check
    std::string message;
};

// A newer version: either already downloaded and verified, or about to be (after a wait for a
// safe window when `waiting`).
struct UpdateAvailable {
    std::string version;
    std::string notes;
    bool waiting = false;                   // only while not downloaded
    std::optional<UpdateReady> downloaded{};  // the package found already verified
};

struct UpdateProgress {
    std::string version;
    int percent = 0;
};

struct UpdateDownloaded {
    std::int64_t size = 0;
    UpdateReady ready;
};

struct UpdateFailed {
    bool manual = false;
    std::string message;
    std::optional<std::string> version{};  // a newer version that has no package for this system
    std::optional<UpdateReady> ready{};    // the package, kept ready for a retry
};

// An installation or a rollback has started; the program restarts next.
struct UpdateApplying {
    std::string version;
    bool rollback = false;
};

// The publisher's signature on the manifest is old: the server may be frozen on a past
// publication and hold back newer ones. A warning; the check goes on.
struct UpdateStale {
    std::int64_t signed_at_s = 0;
    std::int64_t age_days = 0;
    std::string message;
};

using UpdateEvent = std::variant<UpdateNone, UpdateAvailable, UpdateProgress, UpdateDownloaded,
                                 UpdateFailed, UpdateApplying, UpdateStale>;

// version, notes, path, codesign_authority (null when absent).
Json to_json(const UpdateReady& ready);
// The event record: {"event": kind, fields...} in this order.
Json to_json(const UpdateNone& e);
Json to_json(const UpdateAvailable& e);
Json to_json(const UpdateProgress& e);
Json to_json(const UpdateDownloaded& e);
Json to_json(const UpdateFailed& e);
Json to_json(const UpdateApplying& e);
Json to_json(const UpdateStale& e);
Json to_json(const UpdateEvent& event);

}  // namespace velanto
