// Stand-in for ApplicationServices: the accessibility test, answering as the "trusted" knob
// says, and the elements the foreground asks: the system-wide one, whose focused application is
// the "focused_pid" knob's, and applications by pid, whose AXFrontmost set makes them focused.
#include <cstdint>
#include <string>

#include "fake_macos.h"

extern "C" {

unsigned char AXIsProcessTrusted() {
    const int answer = velanto_fake_knob("trusted");
    velanto_fake_note(("AXIsProcessTrusted() = " + std::to_string(answer)).c_str());
    // Two calls with the same knob give the same answer; asking with options changes nothing but
    // the journal line.
    return static_cast<unsigned char>(answer);
}

unsigned char AXIsProcessTrustedWithOptions(const void* options) {
    const int answer = velanto_fake_knob("trusted");
    velanto_fake_note(("AXIsProcessTrustedWithOptions(" +
                       std::string(velanto_fake_describe(options)) +
                       ") = " + std::to_string(answer))
                          .c_str());
    return static_cast<unsigned char>(answer);
}

namespace {

constexpr std::int32_t AX_ERROR_ATTRIBUTE_UNSUPPORTED = -25205;
constexpr std::int32_t AX_ERROR_NO_VALUE = -25212;

// Copies the text at once: the pointer from velanto_fake_describe is overwritten by the next
// describe, content or journal call, so joining two raw answers in one expression would mix them
// up.
std::string named(const void* object) {
    return velanto_fake_describe(object);
}
std::string text_of(const void* object) {
    return velanto_fake_content(object);
}
// Matches the kind only at the start of the name, up to its "#", so "axapp#3" is an "axapp". A
// null or released element describes as "null" or "unknown" and matches no kind.
bool is(const void* object, const std::string& kind) {
    return named(object).rfind(kind + "#", 0) == 0;
}

std::int32_t answer(const std::string& call, std::int32_t error) {
    velanto_fake_note((call + " = " + std::to_string(error)).c_str());
    return error;
}

}  // namespace

const void* AXUIElementCreateSystemWide() {
    const void* made = velanto_fake_make("axsystem", "");
    velanto_fake_note((named(made) + " = AXUIElementCreateSystemWide()").c_str());
    return made;
}

// The pid is kept as the element's content; setting AXFrontmost and AXUIElementGetPid read it back
// from there.
const void* AXUIElementCreateApplication(int pid) {
    const void* made = velanto_fake_make("axapp", std::to_string(pid).c_str());
    velanto_fake_note(
        (named(made) + " = AXUIElementCreateApplication(" + std::to_string(pid) + ")").c_str());
    return made;
}

std::int32_t AXUIElementSetMessagingTimeout(const void* element, float seconds) {
    return answer(
        "AXUIElementSetMessagingTimeout(" + named(element) + ", " + std::to_string(seconds) + ")",
        0);
}

std::int32_t AXUIElementCopyAttributeValue(const void* element, const void* attribute,
                                           const void** value) {
    const std::string call =
        "AXUIElementCopyAttributeValue(" + named(element) + ", " + text_of(attribute) + ")";
    // The element and attribute are checked before the knobs, so a wrong request gets the
    // unsupported error even while "focused_error" is set.
    if (!is(element, "axsystem") || text_of(attribute) != "AXFocusedApplication")
        return answer(call, AX_ERROR_ATTRIBUTE_UNSUPPORTED);
    if (const int error = velanto_fake_knob("focused_error")) return answer(call, error);
    const int pid = velanto_fake_knob("focused_pid");
    // On this and the other error returns *value is left untouched; on success it receives a new
    // object that counts as live until CFRelease.
    if (pid == 0) return answer(call, AX_ERROR_NO_VALUE);
    *value = velanto_fake_make("axapp", std::to_string(pid).c_str());
    return answer(call, 0);
}

std::int32_t AXUIElementSetAttributeValue(const void* element, const void* attribute,
                                          const void* value) {
    const std::string call = "AXUIElementSetAttributeValue(" + named(element) + ", " +
                             text_of(attribute) + ", " + named(value) + ")";
    // Only kCFBooleanTrue describes as "true", so another value, null included, is refused.
    if (!is(element, "axapp") || text_of(attribute) != "AXFrontmost" || named(value) != "true")
        return answer(call, AX_ERROR_ATTRIBUTE_UNSUPPORTED);
    // Returns before the knob below is written, so a refused request leaves the focus where it
    // was.
    if (const int error = velanto_fake_knob("frontmost_error")) return answer(call, error);
    // The next AXFocusedApplication request answers with this pid, so a test can see the switch
    // take effect.
    velanto_fake_set("focused_pid", std::stoi(text_of(element)));
    return answer(call, 0);
}

std::int32_t AXUIElementGetPid(const void* element, int* pid) {
    // Unlike the calls above, this one leaves no line in the journal, whether it succeeds or
    // fails.
    if (!is(element, "axapp")) return AX_ERROR_ATTRIBUTE_UNSUPPORTED;
    *pid = std::stoi(text_of(element));
    return 0;
}

}  // extern "C"
