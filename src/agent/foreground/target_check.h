#pragma once
// The fire thread's care for the target program: bring it forward after the last beep, look
// once more before the final stretch, and say in words why keys must not go when it is not in
// front.

#include <optional>
#include <string>

#include "agent/foreground/foreground.h"

namespace velanto {

// What the look before the final stretch found.
struct TargetCheck {
    std::string front;                   // the program in front; empty when unknown
    std::optional<std::string> refusal;  // set: no key may be pressed, and why
    // Keys may go, but the target was told by its window's class, not by its process: the
    // receipt says so.
    std::optional<std::string> note;
};

// How bringing the target forward went: nothing to say, or why it failed; `by_system` when the
// system refused or could not be asked (which the refusal of the keys then names too).
struct ForwardAttempt {
    std::optional<std::string> failure;
    bool by_system = false;
};

// Brings `target` forward unless it is in front already. Never throws. Fire threads.
ForwardAttempt bring_target_forward(ForegroundApps& apps, const std::string& target);

// Whether keys may be pressed for `target` now; a refusal names what `forward` met. Never
// throws. Fire threads.
TargetCheck check_target(ForegroundApps& apps, const std::string& target, const ForwardAttempt& forward = {});

// Whether keys may go to whatever is in front now: refused where the system would drop them
// (FrontWindow::unreachable) and, with `need_seen` (where only a program this foreground can see
// takes keys), with that text when none is in front or the system cannot be asked. Never throws.
// Fire threads.
TargetCheck check_front(ForegroundApps& apps, const std::optional<std::string>& need_seen);

// "前台程序是 X，不是目标程序 Y" and its kin: the receipt's detail of a refused press.
std::string refusal_text(const std::string& front, const std::string& target, bool target_running);

}  // namespace velanto
