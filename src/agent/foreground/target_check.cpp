/*
 * Decides whether the program in front may receive keys and words the refusal when it may not.
 * bring_target_forward comes first, and its ForwardAttempt goes to check_target, which looks at
 * the front window afresh instead of relying on that attempt. check_front does the same job when
 * no target is named. A ForegroundError caught on these paths becomes text in the result, so
 * callers read fields and need no handler for it.
 */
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

// The window class that names `target`, if one does.
std::optional<std::string> matching_class(const FrontWindow& front, const std::string& target) {
    // The first matching class in the window's own order wins.
    for (const std::string& name : front.classes)
        if (program_matches(name, target)) return name;
    return std::nullopt;
}

}  // namespace

std::string refusal_text(const std::string& front, const std::string& target, bool target_running) {
    const std::string in_front = front.empty() ? "前台没有可识别的程序窗口" : "前台程序是 " + front;
    if (!target_running) return "目标程序 " + target + " 未运行（没有可见窗口），" + in_front + "，未按键";
    return in_front + "，不是目标程序 " + target + "，未按键";
}

ForwardAttempt bring_target_forward(ForegroundApps& apps, const std::string& target) {
    try {
        const FrontWindow front = apps.front_window();
        // A match by class counts as being in front, just as in check_target, so a window that
        // would pass there is not raised again here.
        if (program_matches(front.program, target) || matching_class(front, target)) return {};
        // by_system stays false because refusal_text already says that the target is not running;
        // check_target would otherwise say it twice.
        if (!apps.bring_forward(target)) return {"目标程序 " + target + " 未运行（没有可见窗口），无法切换到前台", false};
    } catch (const ForegroundError& e) {
        return {"无法将目标程序 " + target + " 切换到前台：" + e.what(), true};
    }
    return {};
}

TargetCheck check_target(ForegroundApps& apps, const std::string& target, const ForwardAttempt& forward) {
    TargetCheck check;
    FrontWindow front;
    try {
        front = apps.front_window();
    } catch (const ForegroundError& e) {
        check.refusal = "无法确认前台程序（" + std::string(e.what()) + "），不是确认的目标程序 " + target + "，未按键";
        return check;
    }
    check.front = front.program;
    // Tested before the match: even the right program is refused when its window cannot take the
    // keys.
    if (front.unreachable) {
        check.refusal = *front.unreachable + "，未按键";
        return check;
    }
    if (program_matches(front.program, target)) return check;
    // Tried only after the process name failed, so the note appears only when the class alone
    // decided.
    if (const auto by_class = matching_class(front, target)) {
        check.note = "目标程序 " + target + " 按窗口类 WM_CLASS「" + *by_class + "」确认（窗口的进程号指向" +
                     (front.program.empty() ? std::string("无法识别的进程") : "程序 " + front.program) +
                     "，沙盒中的程序常见）";
        return check;
    }
    // The list of visible programs is asked for only here, since it changes nothing but the
    // wording.
    check.refusal = refusal_text(check.front, target, running(apps, target));
    // failure is dereferenced unchecked: whoever sets by_system must set failure too, as
    // bring_target_forward does.
    if (forward.by_system) *check.refusal += "；" + *forward.failure;
    return check;
}

TargetCheck check_front(ForegroundApps& apps, const std::optional<std::string>& need_seen) {
    TargetCheck check;
    FrontWindow front;
    try {
        front = apps.front_window();
    } catch (const ForegroundError& e) {
        // Without a need to see it, a look that failed keeps nothing back: keys go as they always did.
        if (need_seen) check.refusal = *need_seen + "（" + e.what() + "）";
        return check;
    }
    check.front = front.program;
    // With need_seen, a window that shows a class but no program still counts as seen; both must
    // be empty for a refusal.
    if (front.unreachable)
        check.refusal = *front.unreachable + "，未按键";
    else if (need_seen && front.program.empty() && front.classes.empty())
        check.refusal = *need_seen;
    return check;
}

}  // namespace velanto
