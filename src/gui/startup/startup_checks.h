#pragma once
// The two ways the program tests itself at start-up: the macOS accessibility permission gate,
// which guides the user until the permission is granted or the user gives up, and the key
// self-check, which presses Space once for real.

#include <functional>
#include <memory>
#include <string>

#include "agent/keys/keysender.h"

class QWidget;

namespace velanto {

class MessageBoxes;

// The permission operations the gate uses; the system's by default, stand-ins in tests.
struct AccessibilityOps {
    std::function<bool()> trusted;  // throws AccessibilityCheckError when it cannot test
    std::function<bool()> request;
    std::function<void()> open_settings;
    std::function<bool()> reset_entry;
};
AccessibilityOps system_accessibility_ops();

// The injector a key sender gets on the named system (system_key_injector by default).
using InjectorFactory = std::function<std::shared_ptr<KeyInjector>(const std::string& platform)>;

// UI thread, before the event loop. Returns once the process is trusted or the permission
// cannot be tested at all (after an error box); false when the user gave up (Cancel or a
// closed box). Its boxes wait for the user; nothing of it ever throws.
bool accessibility_gate(const AccessibilityOps& ops, MessageBoxes& boxes, QWidget* parent);

// Presses Space once through a key sender without dry run. A system whose key sender refuses
// to be created fails the check with the refusal's text. Never throws.
KeyCheckResult key_self_check(const InjectorFactory& injector_for);

}  // namespace velanto
