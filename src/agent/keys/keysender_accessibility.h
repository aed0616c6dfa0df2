#pragma once
// The macOS accessibility permission that key injection needs: test it, ask for it, clear
// stale entries, open the settings page. The frameworks come from the macOS binding
// (agent/desktop/macos_frameworks.h), so this builds and is tested (against stand-in libraries)
// on every system.

#include <optional>
#include <string>

#include "agent/desktop/macos_frameworks.h"
#include "agent/desktop/macos_libraries.h"

namespace velanto {

inline constexpr double TCCUTIL_TIMEOUT_S = 10.0;

// ApplicationServices and CoreFoundation, each bound once at construction; either may be
// absent (not found, failed to load, or lacking a function or data symbol), which is never an
// error here. Read-only afterwards, so any thread may use it.
class AccessibilityFrameworks {
public:
    AccessibilityFrameworks(const std::string& application_services_path,
                            const std::string& core_foundation_path);

    // Whether this process may inject input. Never shows anything. Throws
    // AccessibilityCheckError when ApplicationServices is absent.
    bool trusted() const;

    // Asks the system for the permission (it shows its own dialog while we are not trusted) and
    // returns whether we are trusted. Without CoreFoundation, or when the options cannot be
    // built, only tests, without a dialog. Throws AccessibilityCheckError like trusted().
    bool request_permission() const;

private:
    struct PromptOptions {
        void* dictionary;
        const void* key;
    };

    const AccessibilityCalls& app_services() const;  // throws when absent
    PromptOptions prompt_options() const;             // both null when either could not be made

    std::optional<AccessibilityCalls> app_services_;
    std::optional<CoreFoundationCalls> core_foundation_;
};

// The process's frameworks, bound on first use from the system's paths.
const AccessibilityFrameworks& system_accessibility_frameworks();

// The permission operations on the process's frameworks. UI thread (or the self-test).
bool accessibility_trusted();
bool request_accessibility_permission();

// Runs `tccutil reset Accessibility <bundle id>` (output discarded) so that the next request
// registers the program afresh. False when the tool cannot start, exits non-zero, or runs
// longer than `timeout_s` (it is killed then). Never throws.
bool reset_accessibility_entry(double timeout_s = TCCUTIL_TIMEOUT_S);

// Starts `open` on the accessibility settings page and returns without waiting for it.
// Throws std::runtime_error when the tool cannot be started.
void open_accessibility_settings();

}  // namespace velanto
