#pragma once
// The test's side of the stand-in macOS frameworks: reset them, turn knobs, read the journal.

#include <dlfcn.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

class FakeMac {
public:
    FakeMac() {
        handle_ = dlopen(FAKE_COREFOUNDATION, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) throw std::runtime_error(dlerror());
        reset_ = reinterpret_cast<void (*)()>(dlsym(handle_, "velanto_fake_reset"));
        set_ = reinterpret_cast<void (*)(const char*, int)>(dlsym(handle_, "velanto_fake_set"));
        journal_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "velanto_fake_journal"));
        add_process_ = reinterpret_cast<void (*)(int, const char*)>(dlsym(handle_, "velanto_fake_add_process"));
        add_window_ = reinterpret_cast<void (*)(int, const char*, int, int)>(dlsym(handle_, "velanto_fake_add_window"));
        live_ = reinterpret_cast<int (*)()>(dlsym(handle_, "velanto_fake_live"));
        reset_();
    }
    ~FakeMac() {
        reset_();
        dlclose(handle_);
    }
    FakeMac(const FakeMac&) = delete;
    FakeMac& operator=(const FakeMac&) = delete;

    void reset() { reset_(); }
    void set(const char* knob, int value) { set_(knob, value); }
    // The stand-in system's programs (what proc_pidpath answers) and windows, front to back.
    void add_process(int pid, const char* path) { add_process_(pid, path); }
    void add_window(int pid, const char* owner, int layer = 0, bool on_screen = true) {
        add_window_(pid, owner, layer, on_screen ? 1 : 0);
    }
    // Objects made by a Create or Copy call and not released yet.
    int live_objects() const { return live_(); }

    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::istringstream in(journal_());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    void* handle_;
    void (*reset_)();
    void (*set_)(const char*, int);
    const char* (*journal_)();
    void (*add_process_)(int, const char*);
    void (*add_window_)(int, const char*, int, int);
    int (*live_)();
};
