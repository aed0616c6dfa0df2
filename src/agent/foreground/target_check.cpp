#include "agent/foreground/target_check.h"

#include <algorithm>

namespace velanto {

namespace {

bool running(ForegroundApps& apps, const std::string& target) {
    try {
        const auto programs = apps.visible_programs();
        return std::any_of(programs.begin(), programs.end(),
                           [&](const std::string& p) { return program_matches(p, target); });
    } catch (const ForegroundError&) {
        return true;  // unknown: say only what is known, the program in front
    }
}

}  // namespace

std::string refusal_text(const std::string& front, const std::string& target, bool target_running) {
    const std::string in_front = front.empty() ? "前台没有可识别的程序窗口" : "前台程序是 " + front;
    if (!target_running) return "目标程序 " + target + " 未运行（没有可见窗口），" + in_front + "，未按键";
    return in_front + "，不是目标程序 " + target + "，未按键";
}

ForwardAttempt bring_target_forward(ForegroundApps& apps, const std::string& target) {
    try {
        if (program_matches(apps.front_program(), target)) return {};
        if (!apps.bring_forward(target)) return {"目标程序 " + target + " 未运行（没有可见窗口），无法切换到前台", false};
    } catch (const ForegroundError& e) {
        return {"无法将目标程序 " + target + " 切换到前台：" + e.what(), true};
    }
    return {};
}

TargetCheck check_target(ForegroundApps& apps, const std::string& target, const ForwardAttempt& forward) {
    TargetCheck check;
    try {
        check.front = apps.front_program();
    } catch (const ForegroundError& e) {
        check.refusal = "无法确认前台程序（" + std::string(e.what()) + "），不是确认的目标程序 " + target + "，未按键";
        return check;
    }
    if (!program_matches(check.front, target)) {
        check.refusal = refusal_text(check.front, target, running(apps, target));
        if (forward.by_system) *check.refusal += "；" + *forward.failure;
    }
    return check;
}

}  // namespace velanto
