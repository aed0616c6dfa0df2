#pragma once
// Child processes on Windows, as logic that builds and runs everywhere: the command line by the
// Microsoft C runtime's quoting rules, the environment block, the creation flags and the wait.
// The system calls (CreateProcessW and friends) are reached through WinProcessApi, which
// child_process_windows.cpp fills with the real ones and tests with fakes.
// No <windows.h> and no Qt here.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/updater/process/child_process.h"

namespace velanto::winproc {

// The system's values, under names of our own.
inline constexpr std::uint32_t DETACHED_PROCESS_FLAG = 0x00000008;
inline constexpr std::uint32_t CREATE_NEW_PROCESS_GROUP_FLAG = 0x00000200;
inline constexpr std::uint32_t CREATE_UNICODE_ENVIRONMENT_FLAG = 0x00000400;
inline constexpr std::uint32_t EXTENDED_STARTUPINFO_PRESENT_FLAG = 0x00080000;
inline constexpr std::uint32_t INFINITE_WAIT_MS = 0xFFFFFFFF;

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::u16string widen(std::string_view text);

// One argument as the C runtime's parser reads it back: unchanged when it holds no blank, tab,
// line break or double quote (and is not empty); otherwise in double quotes, a double quote
// inside escaped by a backslash and every run of backslashes before a double quote (the
// closing one included) doubled.
std::string quote_argument(std::string_view arg);
// The program (argv[0], quoted without escapes: the runtime reads it up to the next double
// quote, so one inside it is refused with EINVAL) and the arguments, joined by blanks.
std::string command_line(const std::vector<std::string>& argv);

// "NAME=value\0" for each variable, sorted by name without regard to case (as the system keeps
// its own block), then a final "\0". Throws std::system_error (EINVAL) for an empty name, a name
// with "=" after its first character, or a NUL anywhere.
std::u16string environment_block(const ChildEnv& env);

// A bare name (no "\" or "/" in it) is looked up in the directories of `path_var` (";"
// separated), with ".exe" appended when it has no extension; never in the current directory.
// `is_file` answers for a candidate. Absent when nothing is found.
std::optional<std::string> find_on_path(const std::string& name, std::string_view path_var,
                                        const std::function<bool(const std::string&)>& is_file);

// What CreateProcessW is given.
struct WinLaunch {
    std::u16string application;  // the program's full path: the system searches nothing
    std::u16string command_line;
    std::optional<std::u16string> environment;  // absent: this process's
    std::optional<std::u16string> working_dir;  // absent: this process's
    std::uint32_t flags = 0;
    // Inherit: no handle is inherited and the standard streams are left to the system.
    // Discard/Capture: standard input, output and error are passed, and only those three
    // handles are inherited (an explicit handle list).
    ChildOutput output = ChildOutput::Inherit;
};

WinLaunch plan_launch(const ChildSpec& request, const std::string& program);

// The calls, on an opaque process object that `create` makes and `release` frees.
struct WinProcessApi {
    // Starts the process; throws std::system_error with the system's error.
    std::function<void*(const WinLaunch& launch)> create;
    std::function<bool(void* process, std::uint32_t timeout_ms)> wait;  // true: it has ended
    std::function<void(void* process)> terminate;                       // failures ignored
    std::function<std::uint32_t(void* process)> exit_code;
    // Capture only, after the end: what the process wrote.
    std::function<void(void* process, std::string& out, std::string& err)> collect;
    std::function<void(void* process)> release;
};

// run_child and start_child over `api`, `program` being argv[0] resolved.
ChildResult run_with(const WinProcessApi& api, const ChildSpec& request, const std::string& program,
                     double timeout_s);
void start_with(const WinProcessApi& api, const ChildSpec& request, const std::string& program);

}  // namespace velanto::winproc
