#pragma once
// Starting a downloaded program before it is installed (its --selftest) and the successor after
// an installation or rollback, both with the environment children of the update path get.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/updater/process/child_process.h"

namespace velanto {

// Seconds that the self-test of a downloaded Windows program may take.
inline constexpr int SELFTEST_TIMEOUT_WIN_S = 90;

// This process's environment without the packaging launcher's private variables (every name
// that begins with LAUNCHER_PRIVATE_PREFIX, and LAUNCHER_LEGACY_VARIABLE) and without what loads
// code (LOADER_VARIABLES, every name that begins with LOADER_PREFIX). Any thread.
ChildEnv cleaned_child_env();

struct SelftestResult {
    bool passed = false;
    std::string explanation;  // "预检通过", or why not, for "更新包预检未通过：…"
};

// How a child is run and waited for; run_child unless a test replaces it.
using ChildRunner = std::function<ChildResult(const ChildSpec&, double timeout_s)>;

// Runs `program --selftest` as this process's child (output discarded, standard input and
// working directory inherited, the cleaned environment) for at most `timeout_s` seconds; killed
// at the time-out. Never throws for the child's failures. Update threads.
SelftestResult run_selftest(const std::filesystem::path& program, int timeout_s,
                            const ChildRunner& run = run_child);

// How a successor is started: popen_detached unless a test replaces it.
using DetachedStart = std::function<void(const std::vector<std::string>& argv)>;

// Starts `argv` detached and never waits for it: working directory the directory of argv[0]
// (symbolic links resolved), the cleaned environment, standard streams as they are. Throws
// std::system_error when it cannot be started. Update threads.
void popen_detached(const std::vector<std::string>& argv);

}  // namespace velanto
