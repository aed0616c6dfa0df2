#pragma once
// Starting other programs on the update path: the candidate's self-test, the tools it asks
// (codesign), the detached successor and the hand-over script. A child inherits the standard
// streams and nothing else this process holds (sockets, the log file, lock files).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velanto {

using ChildEnv = std::map<std::string, std::string>;

enum class ChildOutput {
    Inherit,  // standard output and error are this process's
    Discard,  // both go to the null device
    Capture,  // both are read into ChildResult
};

struct ChildSpec {
    // UTF-8. argv[0] is the program: a path, or a bare name looked up on this process's PATH
    // (not on a PATH in `env`), so tools are found where the agent itself would find them.
    std::vector<std::string> argv;
    std::optional<ChildEnv> env;                       // absent: this process's environment
    std::optional<std::filesystem::path> working_dir;  // absent: this process's directory
    ChildOutput output = ChildOutput::Inherit;
    // Own session without a controlling terminal (POSIX); DETACHED_PROCESS and
    // CREATE_NEW_PROCESS_GROUP (Windows). Standard input is inherited either way. run_child
    // still waits for a detached child.
    bool detached = false;
};

struct ChildResult {
    bool timed_out = false;  // killed at the time-out; exit_code is then meaningless
    int exit_code = 0;       // a child ended by a signal gives minus the signal number
    std::string out;         // ChildOutput::Capture only
    std::string err;
};

// The packaging launcher's private variables: they describe this process's own unpacking, and a
// program started with them would take them for its own. Children started for updates never see
// them. The program is not wrapped by such a launcher today; the names are the ones our
// packaging reserves for it, so a launcher added later is covered from its first release.
inline constexpr std::string_view LAUNCHER_PRIVATE_PREFIX = "VELANTO_LAUNCHER_";
// The four the launcher sets (archive file, application home, parent-process level, splash
// channel), for shells that must unset them by name.
inline constexpr std::string_view LAUNCHER_PRIVATE_VARIABLES[] = {
    "VELANTO_LAUNCHER_ARCHIVE_FILE", "VELANTO_LAUNCHER_APPLICATION_HOME_DIR",
    "VELANTO_LAUNCHER_PARENT_PROCESS_LEVEL", "VELANTO_LAUNCHER_SPLASH_IPC"};
inline constexpr std::string_view LAUNCHER_LEGACY_VARIABLE = "VELANTO_UNPACKED_DIR";

// Variables that make a program load code from elsewhere (a preloaded library, Qt plug-ins, the
// macOS loader's every "DYLD_" setting): a new version checked or started with them would run
// someone else's code. Children started for updates never see them.
inline constexpr std::string_view LOADER_VARIABLES[] = {"LD_PRELOAD", "QT_PLUGIN_PATH"};
inline constexpr std::string_view LOADER_PREFIX = "DYLD_";
// The macOS loader's variables that load code, for shells that must unset them by name.
inline constexpr std::string_view DYLD_CODE_VARIABLES[] = {
    "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH", "DYLD_FRAMEWORK_PATH", "DYLD_FALLBACK_LIBRARY_PATH",
    "DYLD_FALLBACK_FRAMEWORK_PATH", "DYLD_VERSIONED_LIBRARY_PATH", "DYLD_VERSIONED_FRAMEWORK_PATH"};

// Runs the child to its end, at most `timeout_s` seconds; at the time-out it is killed (a failed
// kill is ignored) and not waited for again. Throws std::system_error with the system's reason
// when the program cannot be started (also when it cannot be executed). Any thread.
ChildResult run_child(const ChildSpec& request, double timeout_s);

// Starts the child and never waits for it. Throws std::system_error when it cannot be started.
// The child never lingers as a zombie of this process. Its output cannot be captured: Capture
// counts as Discard here. Any thread.
void start_child(const ChildSpec& request);

}  // namespace velanto
