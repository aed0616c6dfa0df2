// Stand-in for CoreFoundation: the string and dictionary calls the accessibility request uses,
// plus the shared journal, objects and knobs of all three stand-ins.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_macos.h"

namespace {

struct Object {
    std::string name;                             // "string#1"
    std::string content;                          // a string's text
    std::map<std::string, std::string> entries;   // a dictionary's, by key content
};

struct State {
    std::map<std::string, int> knobs;
    std::vector<std::string> journal;
    std::map<const void*, std::unique_ptr<Object>> objects;
    int next_id = 1;
    std::string text;  // the last answer of velanto_fake_journal / _describe
};

State& state() {
    static State s;
    return s;
}

struct CallBacks {
    long version;
    const void* retain;
    const void* release;
    const void* copy_description;
    const void* equal;
    const void* hash;
};

const int boolean_true_object = 1;

Object* find(const void* p) {
    auto it = state().objects.find(p);
    return it == state().objects.end() ? nullptr : it->second.get();
}

std::string describe(const void* p);

}  // namespace

extern "C" const CallBacks kCFTypeDictionaryKeyCallBacks = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
extern "C" const CallBacks kCFTypeDictionaryValueCallBacks = {0, nullptr, nullptr, nullptr, nullptr, nullptr};
extern "C" const void* const kCFBooleanTrue = &boolean_true_object;

namespace {

std::string describe(const void* p) {
    if (!p) return "null";
    if (p == kCFBooleanTrue) return "true";
    Object* o = find(p);
    if (!o) return "unknown";
    if (o->name.rfind("dict#", 0) != 0) return o->name;
    std::string s = o->name + "{";
    for (auto& [k, v] : o->entries) s += (s.back() == '{' ? "" : ", ") + k + ": " + v;
    return s + "}";
}

}  // namespace

extern "C" {

void velanto_fake_reset() {
    State& s = state();
    s.knobs.clear();
    s.journal.clear();
    s.objects.clear();
    s.next_id = 1;
}

void velanto_fake_set(const char* knob, int value) { state().knobs[knob] = value; }

const char* velanto_fake_journal() {
    State& s = state();
    s.text.clear();
    for (auto& line : s.journal) s.text += line + "\n";
    return s.text.c_str();
}

int velanto_fake_knob(const char* knob) {
    auto it = state().knobs.find(knob);
    return it == state().knobs.end() ? 0 : it->second;
}

void velanto_fake_note(const char* line) { state().journal.emplace_back(line); }

const char* velanto_fake_describe(const void* object) {
    state().text = describe(object);
    return state().text.c_str();
}

const void* velanto_fake_make(const char* kind, const char* content) {
    State& s = state();
    auto object = std::make_unique<Object>();
    object->name = std::string(kind) + "#" + std::to_string(s.next_id++);
    object->content = content;
    const void* p = object.get();
    s.objects[p] = std::move(object);
    return p;
}

const void* CFStringCreateWithCString(const void* allocator, const char* text,
                                      std::uint32_t encoding) {
    const void* made = velanto_fake_knob("fail_string") ? nullptr : velanto_fake_make("string", text);
    velanto_fake_note((describe(made) + " = CFStringCreateWithCString(" + describe(allocator) +
                       ", \"" + text + "\", " + std::to_string(encoding) + ")")
                          .c_str());
    return made;
}

void* CFDictionaryCreateMutable(const void* allocator, long capacity, const CallBacks* keys,
                                const CallBacks* values) {
    const void* made =
        velanto_fake_knob("fail_dictionary") ? nullptr : velanto_fake_make("dict", "");
    const bool standard =
        keys == &kCFTypeDictionaryKeyCallBacks && values == &kCFTypeDictionaryValueCallBacks;
    velanto_fake_note((describe(made) + " = CFDictionaryCreateMutable(" + describe(allocator) +
                       ", " + std::to_string(capacity) + ", " +
                       (standard ? "type callbacks" : "other callbacks") + ")")
                          .c_str());
    return const_cast<void*>(made);
}

void CFDictionarySetValue(void* dictionary, const void* key, const void* value) {
    velanto_fake_note(("CFDictionarySetValue(" + describe(dictionary) + ", " + describe(key) +
                       ", " + describe(value) + ")")
                          .c_str());
    Object* d = find(dictionary);
    Object* k = find(key);
    // Keys compare by content, as with the standard callbacks.
    if (d && k) d->entries[k->content] = describe(value);
}

void CFRelease(const void* object) {
    velanto_fake_note(("CFRelease(" + describe(object) + ")").c_str());
    state().objects.erase(object);
}

}  // extern "C"
