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
};
