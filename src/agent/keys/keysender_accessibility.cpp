/*
 * Tests for and requests the macOS accessibility permission through two system libraries bound at
 * run time. Both checks go through app_services(), which throws when its function table is absent,
 * while an absent CoreFoundation merely turns a request into a silent test. A request builds a
 * one-entry options dictionary, passes it to the system call, then releases it. The free functions
 * run the same checks on one process-wide instance.
 */
#include "agent/keys/keysender_accessibility.h"

#include "agent/keys/keysender_errors.h"

namespace velanto {

namespace {

constexpr char APPLICATION_SERVICES_MISSING[] =
    "ApplicationServices 框架加载失败，无法检测辅助功能权限";
constexpr char PROMPT_OPTION_KEY[] = "AXTrustedCheckOptionPrompt";

}  // namespace

AccessibilityFrameworks::AccessibilityFrameworks(const std::string& application_services_path,
                                                 const std::string& core_foundation_path)
    : app_services_(bind_accessibility(application_services_path)),
      core_foundation_(bind_core_foundation(core_foundation_path)) {}

const AccessibilityCalls& AccessibilityFrameworks::app_services() const {
    if (!app_services_) throw AccessibilityCheckError(APPLICATION_SERVICES_MISSING);
    return *app_services_;
}

bool AccessibilityFrameworks::trusted() const { return app_services().is_trusted() != 0; }

bool AccessibilityFrameworks::request_permission() const {
    const AccessibilityCalls& ax = app_services();
    if (!core_foundation_) return ax.is_trusted() != 0;
    const PromptOptions options = prompt_options();
    if (!options.dictionary) return ax.is_trusted() != 0;
    const bool trusted = ax.is_trusted_with_options(options.dictionary) != 0;
    // The create calls gave us one reference to each object, so both are released here, after the
    // system call has read the dictionary.
    core_foundation_->release(options.dictionary);
    core_foundation_->release(options.key);
    return trusted;
}

AccessibilityFrameworks::PromptOptions AccessibilityFrameworks::prompt_options() const {
    // Dereferenced without a test: request_permission() calls this only once core_foundation_ is
    // known to be bound.
    const CoreFoundationCalls& cf = *core_foundation_;
    // Our own key string works because the standard callbacks compare keys by content.
    const void* key = cf.create_string(nullptr, PROMPT_OPTION_KEY, CF_UTF8_ENCODING);
    void* dictionary = cf.create_dictionary(nullptr, 1, cf.key_callbacks, cf.value_callbacks);
    if (!key || !dictionary) {
        // CFRelease crashes on null, so each object is tested by itself: if only the key failed,
        // just the dictionary is released.
        if (dictionary) cf.release(dictionary);
        if (key) cf.release(key);
        return {nullptr, nullptr};
    }
    cf.set_value(dictionary, key, cf.boolean_true);
    return {dictionary, key};
}

const AccessibilityFrameworks& system_accessibility_frameworks() {
    // Never destroyed: fire threads may still use it while the process ends.
    static const auto* frameworks =
        new AccessibilityFrameworks(APPLICATION_SERVICES_PATH, CORE_FOUNDATION_PATH);
    return *frameworks;
}

bool accessibility_trusted() { return system_accessibility_frameworks().trusted(); }

bool request_accessibility_permission() {
    return system_accessibility_frameworks().request_permission();
}

}  // namespace velanto
