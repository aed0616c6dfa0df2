#pragma once
// Test-only settings of the update rehearsal (tests/test_update_rehearsal.cpp), read from the
// environment at start-up. Their names say what they are, so that nobody sets one by accident,
// and each one honoured is logged as a warning, so that a log shows a run that used it:
//   VELANTO_TEST_ONLY_HEALTH_CONFIRM_MS  the health confirmation after this many milliseconds
//                                        (1 to 60000) instead of HEALTH_CONFIRM_S
//   VELANTO_TEST_ONLY_INSTALL_UNASKED=1  a downloaded package is installed without asking
// The safety rule still holds for an installation without asking.
// Only builds made for tests (VELANTO_BUILD_TESTS) that are not packaged (VELANTO_PACKAGED) read
// them; a packaged build ignores them however it was configured.

#include <optional>

namespace velanto {

struct GuiDeps;

struct RehearsalHooks {
    std::optional<int> health_confirm_ms;
    bool install_unasked = false;
};

// Main thread, before the window controller exists.
RehearsalHooks rehearsal_hooks_from_env();
void apply_rehearsal_hooks(const RehearsalHooks& hooks, GuiDeps& deps);
// Once the log file is set up.
void log_rehearsal_hooks(const RehearsalHooks& hooks);

}  // namespace velanto
