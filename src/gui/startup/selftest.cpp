#include "gui/startup/selftest.h"

#include <string>

#include "agent/clock/scheduler.h"
#include "agent/keys/keysender_accessibility.h"
#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "agent/updater/fetch/manifest.h"

namespace velanto {

int selftest(const SelftestDeps& deps) {
    try {
        setup_logging();
        // The modules are linked in; of them only the scheduler initialises anything (on
        // Windows it raises the timer resolution). The updater's platform rule must answer.
        ensure_timer_resolution();
        (void)platform_key();

        const std::string platform = platform_id();
        if (platform == "darwin") {
            // Never decides: a version run from its staging place cannot hold the permission.
            try {
                const bool trusted = deps.trusted ? deps.trusted() : accessibility_trusted();
                log_info(std::string("selftest: 辅助功能探测通过（trusted=") + (trusted ? "True" : "False") +
                         "，不影响结论）");
            } catch (...) {
                log_current_exception(LogLevel::WARNING, "selftest: 辅助功能探测异常（非致命）");
            }
        }

        KeySender sender(/*dry_run=*/true,
                         deps.injector_for ? deps.injector_for(platform) : system_key_injector(platform));
        const KeyCheckResult result = sender.check();
        if (result.passed) {
            log_info("selftest 通过: " + result.explanation);
            return 0;
        }
        log_error("selftest 未通过: " + result.explanation);
        return 1;
    } catch (...) {
        try {
            log_current_exception(LogLevel::ERROR, "selftest 异常");
        } catch (...) {
        }
        return 1;
    }
}

}  // namespace velanto
