// Stand-in for the Quartz keyboard event calls and the window list; what they make is released
// with the CoreFoundation stand-in's CFRelease, found through this library's dependency as on
// macOS.
#include <cstdint>
#include <string>

#include "fake_macos.h"

extern "C" {

// The window dictionaries' keys, as the real framework exports them.
extern const void* const kCGWindowOwnerPID = velanto_fake_constant("kCGWindowOwnerPID");
extern const void* const kCGWindowOwnerName = velanto_fake_constant("kCGWindowOwnerName");
extern const void* const kCGWindowLayer = velanto_fake_constant("kCGWindowLayer");

// The windows added by the test, with kCGWindowListOptionOnScreenOnly (1) only those on screen.
const void* CGWindowListCopyWindowInfo(std::uint32_t options, std::uint32_t relative_to) {
    const void* list = velanto_fake_knob("no_window_list") ? nullptr : velanto_fake_window_list(options & 1);
    const std::string name = velanto_fake_describe(list);
    velanto_fake_note((name + " = CGWindowListCopyWindowInfo(" + std::to_string(options) + ", " +
                       std::to_string(relative_to) + ")")
                          .c_str());
    return list;
}

void* CGEventCreateKeyboardEvent(const void* source, std::uint16_t key, bool down) {
    // "fail_event" = n: the n-th creation since the reset and every later one fail.
    const int number = velanto_fake_knob("events_asked") + 1;
    velanto_fake_set("events_asked", number);
    const int fail_from = velanto_fake_knob("fail_event");
    const void* made =
        fail_from > 0 && number >= fail_from ? nullptr : velanto_fake_make("event", "");
    // One describe at a time: each answer lives only until the next call.
    const std::string name = velanto_fake_describe(made);
    const std::string source_name = velanto_fake_describe(source);
    velanto_fake_note((name + " = CGEventCreateKeyboardEvent(" + source_name + ", " +
                       std::to_string(key) + ", " + (down ? "down" : "up") + ")")
                          .c_str());
    return const_cast<void*>(made);
}

void CGEventPost(std::uint32_t tap, void* event) {
    velanto_fake_note(("CGEventPost(" + std::to_string(tap) + ", " +
                       velanto_fake_describe(event) + ")")
                          .c_str());
}

}  // extern "C"

extern "C" void CGEventSetFlags(void* event, std::uint64_t flags) {
    velanto_fake_note((std::string("CGEventSetFlags(") + velanto_fake_describe(event) + ", " + std::to_string(flags) + ")").c_str());
}
