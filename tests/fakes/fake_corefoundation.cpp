// Stand-in for CoreFoundation: the string and dictionary calls the accessibility request uses,
// the reading calls the foreground uses on the window list, plus the shared journal, objects,
// knobs and the stand-in system's programs and windows of all the stand-ins.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_macos.h"

namespace {

// One made object of whichever kind. The kind is the part of the name before "#", and the
// functions below tell dictionaries and numbers apart by that prefix; fields that do not belong to
// the kind stay empty.
struct Object {
    std::string name;                             // "string#1"
    std::string content;                          // a string's text, a number's digits
    std::map<std::string, std::string> entries;   // a dictionary's, by key content, described
    std::map<std::string, const void*> values;    // a dictionary's, by key content
    std::vector<const void*> items;               // an array's
    // False for what a window list holds inside it, which the caller does not release;
    // velanto_fake_live skips those.
    bool owned = true;                            // made by a Create or Copy call
};

struct Window {
    int pid;
    std::string owner;
    int layer;
    bool on_screen;
};

struct State {
    std::map<std::string, int> knobs;
    std::vector<std::string> journal;
    // Keyed by the object's own address, the same pointer callers hold as their reference.
    std::map<const void*, std::unique_ptr<Object>> objects;
    int next_id = 1;
    std::string text;  // the last answer of velanto_fake_journal / _describe / _content
    std::map<int, std::string> processes;  // pid -> executable path
    std::vector<Window> windows;           // front to back
    std::map<const void*, std::string> constants;  // the frameworks' own strings; outlive resets
};

State& state() {
    static State s;
    return s;
}

// The callbacks are not called here; CFDictionaryCreateMutable only compares the addresses of the
// two tables below.
struct CallBacks {
    long version;
    const void* retain;
    const void* release;
    const void* copy_description;
    const void* equal;
    const void* hash;
};

// Only the address matters: it is what kCFBooleanTrue points to and what describe recognises.
const int boolean_true_object = 1;

// Looks the pointer up without dereferencing it, so null, foreign and already released pointers
// simply give nullptr.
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

// The constants and kCFBooleanTrue are tested before the objects because they are not in that map
// and would come out as "unknown".
std::string describe(const void* p) {
    if (!p) return "null";
    if (p == kCFBooleanTrue) return "true";
    if (auto c = state().constants.find(p); c != state().constants.end()) return c->second;
    Object* o = find(p);
    if (!o) return "unknown";
    if (o->name.rfind("dict#", 0) != 0) return o->name;
    std::string s = o->name + "{";
    // Entries come in key order, not in the order they were set, since the map is sorted. The
    // first follows "{" without a comma: keys b and then a give "dict#1{a: ..., b: ...}".
    for (auto& [k, v] : o->entries) s += (s.back() == '{' ? "" : ", ") + k + ": " + v;
    return s + "}";
}

// A string's text, from the objects or the constants; empty for anything else.
std::string content(const void* p) {
    if (auto c = state().constants.find(p); c != state().constants.end()) return c->second;
    Object* o = find(p);
    return o ? o->content : std::string();
}

// The number is shared by all kinds, so a string made first and a dictionary made next are
// "string#1" and "dict#2". The map owns the object; the returned pointer stays valid until
// CFRelease or a reset.
Object* make(const std::string& kind, const std::string& text, bool owned) {
    State& s = state();
    auto object = std::make_unique<Object>();
    object->name = kind + "#" + std::to_string(s.next_id++);
    object->content = text;
    object->owned = owned;
    Object* made = object.get();
    s.objects[made] = std::move(object);
    return made;
}

// The description is taken now and does not follow later changes to the value; the pointer is what
// CFDictionaryGetValue hands back.
void put(Object* dictionary, const std::string& key, const void* value) {
    dictionary->values[key] = value;
    dictionary->entries[key] = describe(value);
}

}  // namespace

extern "C" {

// Numbering starts again at 1, so each test can expect the same names. The constants stay, because
// the other library keeps pointers to them that are set only once, when it loads.
void velanto_fake_reset() {
    State& s = state();
    s.knobs.clear();
    s.journal.clear();
    s.objects.clear();
    s.next_id = 1;
    s.processes.clear();
    s.windows.clear();
}

void velanto_fake_add_process(int pid, const char* path) { state().processes[pid] = path; }

void velanto_fake_add_window(int pid, const char* owner, int layer, int on_screen) {
    state().windows.push_back({pid, owner, layer, on_screen != 0});
}

int velanto_fake_live() {
    int live = 0;
    for (auto& [p, o] : state().objects) live += o->owned ? 1 : 0;
    return live;
}

const char* velanto_fake_process_path(int pid) {
    auto it = state().processes.find(pid);
    return it == state().processes.end() ? nullptr : it->second.c_str();
}

// Only the array is owned: releasing it brings the live count back to what it was, though the
// dictionaries, numbers and strings inside stay in the map until the next reset.
const void* velanto_fake_window_list(int on_screen_only) {
    Object* list = make("array", "", true);
    for (const Window& w : state().windows) {
        // With on_screen_only 0 the hidden windows are listed too; either way the order in which
        // they were added, front to back, is kept.
        if (on_screen_only && !w.on_screen) continue;
        Object* info = make("dict", "", false);
        put(info, "kCGWindowOwnerPID", make("number", std::to_string(w.pid), false));
        put(info, "kCGWindowOwnerName", make("string", w.owner, false));
        put(info, "kCGWindowLayer", make("number", std::to_string(w.layer), false));
        list->items.push_back(info);
    }
    return list;
}

// The answer lives in the one shared text buffer, so it must be copied before the next describe,
// content or journal call.
const char* velanto_fake_content(const void* object) {
    state().text = content(object);
    return state().text.c_str();
}

const void* velanto_fake_constant(const char* text) {
    auto* constant = new char;  // an address of its own for ever
    state().constants[constant] = text;
    return constant;
}

void velanto_fake_set(const char* knob, int value) { state().knobs[knob] = value; }

const char* velanto_fake_journal() {
    State& s = state();
    s.text.clear();
    for (auto& line : s.journal) s.text += line + "\n";
    return s.text.c_str();
}

// Looks up with find rather than [], so asking for an unset knob does not add it.
int velanto_fake_knob(const char* knob) {
    auto it = state().knobs.find(knob);
    return it == state().knobs.end() ? 0 : it->second;
}

void velanto_fake_note(const char* line) { state().journal.emplace_back(line); }

const char* velanto_fake_describe(const void* object) {
    state().text = describe(object);
    return state().text.c_str();
}

const void* velanto_fake_make(const char* kind, const char* text) { return make(kind, text, true); }

const void* CFStringCreateWithCString(const void* allocator, const char* text,
                                      std::uint32_t encoding) {
    // A knob-made failure is still noted, with "null" as the result, so the journal shows that the
    // call was tried.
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
    // Compared by address, so a copy of the standard tables, or null, is noted as "other
    // callbacks".
    const bool standard =
        keys == &kCFTypeDictionaryKeyCallBacks && values == &kCFTypeDictionaryValueCallBacks;
    velanto_fake_note((describe(made) + " = CFDictionaryCreateMutable(" + describe(allocator) +
                       ", " + std::to_string(capacity) + ", " +
                       (standard ? "type callbacks" : "other callbacks") + ")")
                          .c_str());
    return const_cast<void*>(made);
}

void CFDictionarySetValue(void* dictionary, const void* key, const void* value) {
    // Noted before the entry is stored, so the line shows the dictionary as it was: the first call
    // on a new one reads "dict#2{}".
    velanto_fake_note(("CFDictionarySetValue(" + describe(dictionary) + ", " + describe(key) +
                       ", " + describe(value) + ")")
                          .c_str());
    Object* d = find(dictionary);
    Object* k = find(key);
    // Keys compare by content, as with the standard callbacks.
    if (d && k) d->entries[k->content] = describe(value);
}

unsigned char CFStringGetCString(const void* string, char* buffer, long size, std::uint32_t) {
    const std::string text = content(string);
    // The terminator needs a byte too: a text of 4 bytes fits a buffer of 5 but not of 4. When it
    // does not fit, the buffer is left untouched.
    if (static_cast<long>(text.size()) >= size) return 0;
    text.copy(buffer, text.size());
    buffer[text.size()] = '\0';
    return 1;
}

long CFArrayGetCount(const void* array) {
    Object* o = find(array);
    return o ? static_cast<long>(o->items.size()) : 0;
}

const void* CFArrayGetValueAtIndex(const void* array, long index) { return find(array)->items.at(index); }

// Keys match by text, so the constant kCGWindowOwnerPID finds the entry stored under that name.
// The value still belongs to the dictionary and is not the caller's to release.
const void* CFDictionaryGetValue(const void* dictionary, const void* key) {
    Object* o = find(dictionary);
    if (!o) return nullptr;
    auto it = o->values.find(content(key));
    return it == o->values.end() ? nullptr : it->second;
}

// kCFNumberSInt32Type (3) and kCFNumberSInt64Type (4).
unsigned char CFNumberGetValue(const void* number, long type, void* value) {
    Object* o = find(number);
    if (!o || o->name.rfind("number#", 0) != 0) return 0;
    const long long n = std::stoll(o->content);
    // The type decides how many bytes are written, so it must match the caller's variable; an
    // unlisted type writes nothing and returns 0.
    if (type == 3) *static_cast<std::int32_t*>(value) = static_cast<std::int32_t>(n);
    else if (type == 4) *static_cast<std::int64_t*>(value) = n;
    else return 0;
    return 1;
}

void CFRelease(const void* object) {
    // Describes the object before erasing it, as afterwards the line would read "unknown". There
    // is no reference count: a single release ends the object.
    velanto_fake_note(("CFRelease(" + describe(object) + ")").c_str());
    state().objects.erase(object);
}

}  // extern "C"
