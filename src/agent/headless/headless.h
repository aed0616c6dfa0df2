#pragma once
// velanto_agent --headless: the agent without a window, for a machine nobody watches (a kiosk, a
// signage player). It reads the window's settings file, joins the saved room, presses as the
// window does, prints each event as one JSON line on standard output and logs to the window's log
// file; SIGINT or SIGTERM (Ctrl-C or closing the console on Windows) leaves the room and ends it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/session/agent_session.h"

namespace velanto {

inline constexpr char HEADLESS_OPTION[] = "--headless";
// The room password: the window never stores it. The file's first line, else this variable.
inline constexpr char PASSWORD_FILE_OPTION[] = "--password-file";
inline constexpr char PASSWORD_VARIABLE[] = "VELANTO_ROOM_PASSWORD";

struct HeadlessOptions {
    std::optional<std::string> password_file;
};

// The first line of the file, without its line break; absent when it cannot be read. The room
// password's file, for the headless agent and the probe.
std::optional<std::string> read_password_file(const std::string& path);

// The options after the program's name; absent, with `error` set, when they cannot be read.
std::optional<HeadlessOptions> read_headless_options(const std::vector<std::string>& arguments, std::string& error);

// The main thread, after block_stop_signals and with a Qt core application: joins and runs until
// a stop request. 0 after an orderly leave; 1 when the settings name no room that can be joined
// or the password file cannot be read.
int run_headless(const HeadlessOptions& options, SessionDeps deps);

}  // namespace velanto
