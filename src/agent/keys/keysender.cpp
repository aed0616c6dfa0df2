/*
 * Chooses the key injector for the running system and puts a KeySender in front of it, which adds
 * the dry-run switch and the start-up check. system_key_injector returns null where it has nothing
 * to offer, and the constructor turns that into a KeySendError, so a constructed sender has an
 * injector. press lets errors through to its caller, while check turns a failed press into words.
 */
#include "agent/keys/keysender.h"

#include <utility>

#include "agent/desktop/desktop_session.h"
#include "agent/keys/keysender_accessibility.h"
#include "agent/keys/keysender_quartz.h"
#include "agent/keys/keysender_sendinput.h"
#include "agent/keys/keysender_wlroots.h"
#include "agent/keys/keysender_xtest.h"
#include "agent/system/platform.h"

namespace velanto {

namespace {

constexpr char UNSUPPORTED_PREFIX[] = "不支持的操作系统: ";
constexpr char DRY_RUN_TEXT[] = "演练模式：跳过实际按键注入";
constexpr char CHECK_UNAVAILABLE_PREFIX[] = "辅助功能权限检测不可用：";
constexpr char NOT_TRUSTED_TEXT[] =
    "未获得 macOS 辅助功能权限。请按启动引导授权（系统设置 → 隐私与安全性 → 辅助功能），"
    "授权后重启本程序。";
constexpr char CHECK_PASSED_TEXT[] = "按键注入自检通过";
constexpr char CHECK_FAILED_PREFIX[] = "按键注入自检失败: ";

}  // namespace

std::shared_ptr<KeyInjector> system_key_injector(const std::string& platform) {
    if (platform == "win32") {
        // Without the input functions there is no injector, and the constructor reports this like
        // an unsupported system.
        if (const WinInputApi* api = system_win_input_api())
            return std::make_shared<WindowsKeyInjector>(*api);
        return nullptr;
    }
    if (platform == "darwin")
        return std::make_shared<MacKeyInjector>(system_accessibility_frameworks(),
                                                system_quartz_events());
    if (platform == "linux") {
        // One connection for the whole process, opened on the first press and never closed:
        // fire threads may still press while the process ends.
        if (desktop_binding() == DesktopBinding::wlroots) {
            // The static is a plain pointer to a heap object, so no destructor runs at exit. The
            // display name is read on the first call only; later calls share that injector. The X
            // branch below works the same way.
            static auto* wlroots = new std::shared_ptr<WlrootsKeyInjector>(
                std::make_shared<WlrootsKeyInjector>([] { return load_wayland_key_api(); }, wayland_display_name()));
            return *wlroots;
        }
        static auto* xtest = new std::shared_ptr<XTestKeyInjector>(
            std::make_shared<XTestKeyInjector>([] { return load_xtest_api(); }, environment_display()));
        return *xtest;
    }
    return nullptr;
}

KeySender::KeySender(bool dry_run) : KeySender(dry_run, system_key_injector(platform_id())) {}

KeySender::KeySender(bool dry_run, std::shared_ptr<KeyInjector> injector)
    : dry_run_(dry_run), injector_(std::move(injector)) {
    const std::string platform = platform_id();
    // The platform is tested even when an injector is passed in, so a fake one does not get round
    // it.
    if ((platform != "win32" && platform != "darwin" && platform != "linux") || !injector_)
        throw KeySendError(UNSUPPORTED_PREFIX + platform);
    // Skipped in a dry run, which asks nothing of the injector.
    if (!dry_run_) injector_->prepare();
}

void KeySender::press(const KeyChord& chord) {
    if (dry_run_) return;
    injector_->send_chord(chord);
}

KeyCheckResult KeySender::check() {
    // A version under test runs from its staging place under another code identity and cannot
    // hold the macOS permission, so dry run must not ask for it.
    if (dry_run_) return {true, DRY_RUN_TEXT};
    // Permission is asked before the press, so that a missing one is answered with directions for
    // granting it and not with a bare injection error.
    try {
        if (!injector_->may_inject()) return {false, NOT_TRUSTED_TEXT};
    } catch (const AccessibilityCheckError& e) {
        return {false, CHECK_UNAVAILABLE_PREFIX + std::string(e.what())};
    }
    try {
        // A real Space reaches whatever is in front at this moment.
        injector_->send_chord(SPACE_CHORD);
    } catch (const std::exception& e) {
        return {false, CHECK_FAILED_PREFIX + std::string(e.what())};
    }
    return {true, CHECK_PASSED_TEXT};
}

}  // namespace velanto
