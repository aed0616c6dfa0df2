#pragma once
// The self-test mode (--selftest): a short, non-interactive pre-flight check that shows nothing
// and whose exit status is its only answer. The updater runs a downloaded version this way
// before installing it. Needs no toolkit application and no display.

#include <functional>

#include "gui/startup/startup_checks.h"

namespace velanto {

struct SelftestDeps {
    std::function<bool()> trusted;  // the macOS permission probe; accessibility_trusted when empty
    InjectorFactory injector_for;   // system_key_injector when empty
};

// 0 passed, 1 failed. Sets up the log file and writes its lines there; touches neither the
// settings nor the update state. Main thread; never throws.
int selftest(const SelftestDeps& deps = {});

}  // namespace velanto
