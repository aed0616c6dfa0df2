#pragma once
// Shared by the stand-ins for ApplicationServices, CoreFoundation, CoreGraphics and libproc. The
// CoreFoundation stand-in owns the state: a journal of every call, the objects it made, the
// knobs a test turns and the programs and windows of the stand-in system. The others link to
// it, as the real frameworks do.
//
// Knobs (0 unless set): "trusted", "fail_string", "fail_dictionary", and "fail_event" = n:
// the n-th keyboard event asked for since the reset and every later one are not made;
// "focused_pid" (0: no application is focused), "focused_error" and "frontmost_error" (the
// AXError of asking for the focused application and of setting AXFrontmost), "no_window_list".

extern "C" {

// For tests, reached through dlsym.
void velanto_fake_reset();                              // forget everything
void velanto_fake_set(const char* knob, int value);
const char* velanto_fake_journal();                     // one call per line
void velanto_fake_add_process(int pid, const char* path);          // what proc_pidpath answers
// A window behind those added before; off screen: minimised or its program hidden.
void velanto_fake_add_window(int pid, const char* owner, int layer, int on_screen);
int velanto_fake_live();  // objects made by a Create or Copy call and not yet released

// For the other stand-ins.
int velanto_fake_knob(const char* knob);
void velanto_fake_note(const char* line);
const char* velanto_fake_describe(const void* object);  // "dict#2{...}", "true", "null", ...
const void* velanto_fake_make(const char* kind, const char* content);
const char* velanto_fake_content(const void* object);  // a string's text, an element's pid
const char* velanto_fake_process_path(int pid);        // null when unknown
const void* velanto_fake_window_list(int on_screen_only);  // a new array of window dictionaries
const void* velanto_fake_constant(const char* text);   // a framework's own string, never freed

}
