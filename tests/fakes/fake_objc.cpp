// Stand-in for the Objective-C runtime, as far as the show activity uses it: classes and
// selectors by name, the messages below, and autorelease pools. Notes every call in the shared
// journal of the CoreFoundation stand-in. Knobs: "no_class" (objc_getClass answers nil) and
// "fail_activity" (beginActivityWithOptions:reason: answers nil).
#include <cstdint>
#include <cstdio>
#include <string>

#include "fake_macos.h"

namespace {

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

extern "C" {

void* objc_getClass(const char* name) {
    if (velanto_fake_knob("no_class")) return nullptr;
    return const_cast<void*>(velanto_fake_make("class", name));
}

// The real runtime interns selectors too; the names our caller passes live for ever.
void* sel_registerName(const char* name) { return const_cast<char*>(name); }

// Every message goes through here; the arguments a message does not take are not read.
void* objc_msgSend(void* self, const char* selector, std::uintptr_t first, void* second) {
    const std::string receiver = velanto_fake_describe(self);
    const std::string sel = selector;
    const void* answer = self;
    std::string line = receiver + " " + sel;
    if (sel == "processInfo") {
        answer = velanto_fake_make("processinfo", "");
    } else if (sel == "stringWithUTF8String:") {
        const char* text = reinterpret_cast<const char*>(first);
        answer = velanto_fake_make("string", text);
        line += " \"" + std::string(text) + "\"";
    } else if (sel == "beginActivityWithOptions:reason:") {
        answer = velanto_fake_knob("fail_activity") ? nullptr : velanto_fake_make("activity", "");
        line += " " + hex(first) + " " + velanto_fake_describe(second);
    } else if (sel == "endActivity:") {
        line += " " + std::string(velanto_fake_describe(reinterpret_cast<void*>(first)));
    }
    velanto_fake_note((line + " -> " + velanto_fake_describe(answer)).c_str());
    return const_cast<void*>(answer);
}

void* objc_autoreleasePoolPush() {
    velanto_fake_note("pool push");
    return const_cast<void*>(velanto_fake_make("pool", ""));
}

void objc_autoreleasePoolPop(void* pool) {
    velanto_fake_note(("pool pop " + std::string(velanto_fake_describe(pool))).c_str());
}

}  // extern "C"
