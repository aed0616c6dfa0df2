/*
 * Runs the accessibility permission dialogue and the real key press check at start-up. The gate
 * tests the permission once, then alternates between asking the system, testing again and showing
 * the guide until the test passes or the user cancels. Its guiding steps go through safe(), so one
 * that throws is logged and the loop carries on. The operations, the boxes and the injector all
 * come from the caller.
 */
#include "gui/startup/startup_checks.h"

#include <optional>

#include "agent/desktop/desktop_session.h"
#include "agent/keys/keysender_accessibility.h"
#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "agent/text/exception_text.h"
#include "gui/controls/message_boxes.h"
#include "gui/style/constants.h"

namespace velanto {

namespace {

constexpr char STEP_REQUEST[] = "发起权限申请";
constexpr char STEP_OPEN_SETTINGS[] = "打开系统设置";
constexpr char STEP_TEST[] = "权限状态检测";
constexpr char STEP_RESET[] = "清除旧授权记录";

// Shown before each retry. What it says about the retry button must match ask_and_open in
// accessibility_gate().
constexpr char GUIDE_TEXT[] =
    "弦汐需要「辅助功能」权限才能模拟按键。\n\n"
    "点击「重试」将重新发起系统申请并打开设置页面：\n隐私与安全性 → 辅助功能。\n\n"
    "• 若系统弹出\"想要控制你的电脑\"申请框，请点「打开系统设置」；\n"
    "• 列表中有 Velanto：打开其右侧开关即可；\n"
    "• 列表中没有 Velanto：点「+」按钮，在\"应用程序\"里\n  选中 Velanto 添加，再打开开关；\n"
    "• 升级后开关已打开却仍提示：属旧版本残留记录，程序已\n  自动清除，请用「+」重新添加后再打开开关。\n\n"
    "（授权后如仍未通过，请重启本程序）";

// One guiding step: its result, or nothing when it failed in any way (logged by name).
template <class Fn>
auto safe(const char* step, const Fn& fn) -> std::optional<decltype(fn())> {
    try {
        return fn();
    } catch (...) {
        log_current_exception(LogLevel::ERROR, std::string("辅助功能引导步骤「") + step + "」执行失败");
        return std::nullopt;
    }
}

// The lambda returns true because safe() wraps the result in an optional, which cannot hold void.
// An empty fn is skipped without an error.
void safe_step(const char* step, const std::function<void()>& fn) {
    safe(step, [&] {
        if (fn) fn();
        return true;
    });
}

// A test that throws counts as not trusted here, so the user sees the guide again and can still
// cancel.
bool trusted_now(const AccessibilityOps& ops) {
    return safe(STEP_TEST, [&] { return ops.trusted(); }).value_or(false);
}

QString title() { return QString::fromUtf8(APP_NAME); }

}  // namespace

AccessibilityOps system_accessibility_ops() {
    return {accessibility_trusted, request_accessibility_permission, open_accessibility_settings,
            [] { return reset_accessibility_entry(); }};
}

bool accessibility_gate(const AccessibilityOps& ops, MessageBoxes& boxes, QWidget* parent) {
    // This first test bypasses safe() so that a failed check can be told from a plain no: the
    // failure shows an error box and lets the program start, the no leads into the guide.
    try {
        if (ops.trusted()) return true;
    } catch (const std::exception& e) {  // AccessibilityCheckError, or anything as bad
        log_error(std::string("辅助功能权限检测不可用: ") + e.what());
        boxes.show(parent, {BoxKind::Error, title(),
                            QStringLiteral("无法检测辅助功能权限状态：\n%1\n\n程序将继续启动；若之后模拟按键无效，请到\n"
                                           "系统设置 → 隐私与安全性 → 辅助功能 手动授权后重启本程序。")
                                .arg(QString::fromUtf8(e.what()))});
        return true;
    }
    const auto ask_and_open = [&] {
        // The result of the request is dropped; only the next trusted() test decides.
        safe_step(STEP_REQUEST, [&] { ops.request(); });
        safe_step(STEP_OPEN_SETTINGS, ops.open_settings);
    };
    ask_and_open();
    bool reset_done = false;
    // The test comes before the box, so a grant that is already visible after the first request
    // shows no guide. Otherwise a typical run is guide, retry, reset, request, test.
    while (!trusted_now(ops)) {
        if (!boxes.show(parent, {BoxKind::RetryCancel, title(), QString::fromUtf8(GUIDE_TEXT)})) return false;
        // The old entry is cleared on the first retry only; a later reset could remove the entry
        // the user has just added.
        if (!reset_done) {
            safe(STEP_RESET, [&] { return ops.reset_entry(); });
            reset_done = true;
        }
        ask_and_open();
    }
    return true;
}

KeyCheckResult key_self_check(const InjectorFactory& injector_for) {
    // The sender is created inside the try, so a refusal by the injector or the constructor
    // becomes a failed result with its text.
    try {
        const std::string platform = platform_id();
        KeySender sender(/*dry_run=*/false, injector_for ? injector_for(platform) : system_key_injector(platform));
        KeyCheckResult result = sender.check();
        // The press above may have gone nowhere without an error: say which path keys take
        // and where they can go.
        if (platform == "linux") result.explanation += "；" + key_path_text(desktop_binding());
        return result;
    } catch (...) {
        return {false, exception_text(std::current_exception())};
    }
}

}  // namespace velanto
