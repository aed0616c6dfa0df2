#pragma once
// Shared by the stand-ins for ApplicationServices, CoreFoundation and CoreGraphics. The
// CoreFoundation stand-in owns the state: a journal of every call, the objects it made and the
// knobs a test turns. The other two link to it, as the real frameworks do.
//
// Knobs (0 unless set): "trusted", "fail_string", "fail_dictionary", and "fail_event" = n:
// the n-th keyboard event asked for since the reset and every later one are not made.

extern "C" {

// For tests, reached through dlsym.
void velanto_fake_reset();                              // forget everything
void velanto_fake_set(const char* knob, int value);
const char* velanto_fake_journal();                     // one call per line

// For the other stand-ins.
int velanto_fake_knob(const char* knob);
void velanto_fake_note(const char* line);
const char* velanto_fake_describe(const void* object);  // "dict#2{...}", "true", "null", ...
const void* velanto_fake_make(const char* kind, const char* content);

}
