/*
 * Reads two test switches from the environment, copies them into the window's dependencies and
 * logs those in force. The three steps run in that order: reading and applying come before the
 * window controller takes the dependencies, logging after it exists.
 */
#include "gui/app/rehearsal_hooks.h"

#include <QByteArray>
#include <QtGlobal>

#include <string>

#include "agent/log/logsetup.h"
#include "agent/updater/state/state.h"
#include "gui/app/gui_app.h"

namespace velanto {

namespace {

constexpr char HEALTH_CONFIRM_ENV[] = "VELANTO_TEST_ONLY_HEALTH_CONFIRM_MS";
constexpr char INSTALL_UNASKED_ENV[] = "VELANTO_TEST_ONLY_INSTALL_UNASKED";

// Builds made for tests compile the switches in; any other build never reads them.
constexpr bool TEST_SWITCHES = VELANTO_TEST_SWITCHES != 0;

}  // namespace

RehearsalHooks rehearsal_hooks_from_env() {
    RehearsalHooks hooks;
    // Returns the defaults, so applying and logging them has no effect.
    if (!TEST_SWITCHES) return hooks;
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue(HEALTH_CONFIRM_ENV, &ok);
    // Values out of range are ignored, not clamped: 0 leaves the normal delay, as do an unset
    // variable and text that is no number.
    if (ok && ms >= 1 && ms <= HEALTH_CONFIRM_S * 1000) hooks.health_confirm_ms = ms;
    // Only the exact text "1" counts; "true" leaves it off.
    hooks.install_unasked = qgetenv(INSTALL_UNASKED_ENV) == "1";
    return hooks;
}

void apply_rehearsal_hooks(const RehearsalHooks& hooks, GuiDeps& deps) {
    if (hooks.health_confirm_ms) deps.health_confirm_ms = *hooks.health_confirm_ms;
    deps.install_unasked = hooks.install_unasked;
}

void log_rehearsal_hooks(const RehearsalHooks& hooks) {
    if (hooks.health_confirm_ms)
        log_warning(std::string("测试专用设置生效: ") + HEALTH_CONFIRM_ENV + "=" +
                    std::to_string(*hooks.health_confirm_ms) + "（更新健康确认提前）");
    if (hooks.install_unasked)
        log_warning(std::string("测试专用设置生效: ") + INSTALL_UNASKED_ENV + "=1（下载完成后不经确认直接更新）");
}

}  // namespace velanto
