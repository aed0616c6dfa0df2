#pragma once
// The update state file (update-state.json in the application data directory) and the start-up
// health gate that watches a newly applied version: two start-ups in a row that do not end in an
// orderly way roll the installation back to the previous version kept beside it.
//
// Every load–modify–save of the file holds one process-wide lock (lock_state_file), so a health
// confirmation cannot overwrite a before-installation record written in between.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/json/json.h"
#include "agent/updater/state/rollback_target.h"

namespace velanto {

// Unclean start-ups in a row that trigger the automatic rollback.
inline constexpr int ROLLBACK_AFTER_CRASHES = 2;
// Seconds of a running window after which the applied version counts as healthy.
inline constexpr int HEALTH_CONFIRM_S = 60;

inline constexpr char STATE_FILE_NAME[] = "update-state.json";

// app_data_dir() / "update-state.json". Any thread.
std::filesystem::path state_path();

// The record, or absent: no file, an unreadable file (warning "读取更新状态失败: …") or a
// value that is not an object. Never throws for the file's content or the file system.
// Any thread.
std::optional<Json> load_state_file();

// Writes the record through update-state.json.tmp and one rename. A failure is logged
// ("写入更新状态失败: …"), the file stays as it was, nothing is thrown. Any thread.
void save_state_file(const Json& state);

// Held from the load to the end of the save by every operation below; recursive, so a holder may
// call load_state_file and save_state_file.
std::unique_lock<std::recursive_mutex> lock_state_file();

// The record after a rollback, made from the record before it (absent counts as empty).
Json state_after_rollback(const std::optional<Json>& before);

// Local time to the second with the UTC offset: "2024-03-05T07:08:09+08:00". Any thread.
std::string now_iso();

// An orderly end of a watched start-up. Never throws. UI thread.
void note_clean_exit();

// The first thing a start-up does (not in --selftest): counts unclean start-ups of a watched
// version and rolls `installation` back after ROLLBACK_AFTER_CRASHES of them. Never throws; a
// successful rollback ends the process with status 0. Main thread, before any other thread exists.
void startup_health_gate(RollbackTarget& installation);

// Puts the previous version of `installation` back. On success the process ends with status 0
// and the previous version starts; on failure the failure is rethrown unchanged, after the state
// was put back where no swap happened. "update-rollback" thread, or the main thread from the gate.
void perform_rollback(RollbackTarget& installation, const std::function<void()>& on_before_restart = {});

// The orchestrator's state operations ("update-apply" thread; mark_healthy on the UI thread).
// Writes the before-installation record of `version`, then calls `on_before_restart` (a failure
// there is logged and ignored).
void prepare_restart(const std::string& version, const std::string& running_version,
                     const std::function<void()>& on_before_restart);
// Deletes the state file when it still watches `version`: the swap was not carried out.
void discard_pending_state(const std::string& version);
// The watched version has run its window for HEALTH_CONFIRM_S: it is confirmed.
void mark_healthy();

namespace detail {

// The bytes of a state file as load_state_file reads them: the record, or absent with the
// reason for the warning (empty when absent without one, e.g. a JSON array).
struct StateDecode {
    std::optional<Json> record;
    std::string error;
};
StateDecode decode_state(std::string_view bytes);

// save_state_file that also says whether the record reached the file.
bool save_state(const Json& state);

// Whether the record watches an applied version: present, not empty, `confirmed` exactly false.
bool is_watched(const Json& state);

// The JSON truth of a member: anything but missing, null, false, 0, "", [] and {}.
bool true_like(const Json& state, const char* member);

// What the gate makes of a watched record: the armed record to save, the new count, whether
// the start-up before this one ended uncleanly, and whether to roll back.
struct GateDecision {
    Json armed;
    std::int64_t streak = 0;
    bool previous_crashed = false;
    bool roll_back = false;
};
// Absent when the record is not watched. Throws std::invalid_argument when `crash_streak` cannot
// be read as a whole number.
std::optional<GateDecision> decide_gate(const Json& state);

// "YYYY-MM-DDTHH:MM:SS+HH:MM" of a moment given in seconds since the epoch, shown at the given
// offset from UTC.
std::string iso_local_text(std::int64_t epoch_s, int offset_s);

}  // namespace detail

}  // namespace velanto
