#pragma once
// What the engine reports: one struct per event kind, carried in one variant. The window, the
// log lines and the probe switch on the type; to_json writes the record the probe prints and the
// log shows, field for field as users' scripts read it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent/json/json.h"

namespace velanto {

struct Connecting {
    std::string url;
};

struct Connected {
    std::string room_code;
    Json server_time;  // as the server's join reply carries it (bounded); null when absent
};

struct Disconnected {};

struct Reconnecting {
    int delay_s = 0;
};

// A session's failure, or the server's error message. The server's code and message are shown
// as it sent them, null when it left them out; a failure of our own has no code.
struct EngineError {
    std::optional<Json> code;  // each as shown_value keeps it: bounded
    Json message;
};

struct ClockSample {
    double offset_ms = 0;
    double rtt_ms = 0;
    std::string quality;
    std::size_t samples = 0;
};

// A command's label: the server's text, cut to COMMAND_LABEL_MAX_CHARS; absent when the server
// sent no text (the label only names the command: every command presses the same key).
inline constexpr std::size_t COMMAND_LABEL_MAX_CHARS = 40;

struct CommandScheduled {
    std::string command_id;
    std::optional<std::string> command;
    Json at;       // a finite number, kept as the server wrote it (integer or not)
    double local_fire = 0;
    double remaining_ms = 0;
    double offset_ms = 0;
    double compensation_ms = 0;
};

// Where the time of one press went, in ms from its local moment.
struct FireStages {
    double sleep_end = 0;
    double spin_from = 0;
    double wait_end = 0;
    double spin_gap = 0;
    double press_end = 0;
    bool boosted = false;
    int awake_cpus = 0;
};

struct CommandFired {
    std::string command_id;
    std::optional<std::string> command;
    std::int64_t fired_at = 0;
    double delta_ms = 0;
    std::string status;  // "ok" or "error"
    FireStages stages;
    std::string actions;  // the texts of the command's actions; empty for the built-in Space
    // With a target program: the program in front at the last look (empty when none could be
    // told), the one the key went into.
    std::optional<std::string> foreground;
    std::optional<std::string> detail;  // why the target check refused the keys
};

struct CommandCancelled {
    std::string command_id;
};

struct FireSkipped {
    std::string command_id;
    std::string reason;
};

struct CompChanged {
    double compensation_ms = 0;
};

// An OSC destination of the actions cannot be reached: its name did not resolve, or its socket
// could not open. Told once per new problem, from the look-up at each join.
struct ActionProblem {
    std::string problem;
};

// The server pushed a manifest: the updater decides what it is worth.
struct UpdatePushed {
    Json manifest;  // an object, as the server sent it
};

using EngineEvent = std::variant<Connecting, Connected, Disconnected, Reconnecting, EngineError,
                                 ClockSample, CommandScheduled, CommandFired, CommandCancelled,
                                 FireSkipped, CompChanged, ActionProblem, UpdatePushed>;

// The event record: {"event": kind, fields...} in this order.
Json to_json(const Connecting& e);
Json to_json(const Connected& e);
Json to_json(const Disconnected& e);
Json to_json(const Reconnecting& e);
Json to_json(const EngineError& e);
Json to_json(const ClockSample& e);
Json to_json(const CommandScheduled& e);
Json to_json(const CommandFired& e);
Json to_json(const CommandCancelled& e);
Json to_json(const ActionProblem& e);
Json to_json(const FireSkipped& e);
Json to_json(const CompChanged& e);
Json to_json(const UpdatePushed& e);
Json to_json(const EngineEvent& event);

}  // namespace velanto
