// Stand-in for the Quartz keyboard event calls; events are released with the CoreFoundation
// stand-in's CFRelease, found through this library's dependency as on macOS.
#include <cstdint>
#include <string>

#include "fake_macos.h"

extern "C" {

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
