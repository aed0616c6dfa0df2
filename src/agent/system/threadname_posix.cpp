// macOS, Linux and the other POSIX systems: pthread names; threadname_windows.cpp on Windows.
#include <pthread.h>

#include <string>

#include "agent/json/json.h"
#include "agent/system/threadname.h"
#include "agent/text/text.h"

namespace velanto {

namespace {

// The systems differ in the call's form: Linux names any thread, macOS only the calling one.
// Overloading on the declared function's type picks the form without naming the system; the
// other overload goes unused.
[[maybe_unused]] int set_name(int (*fn)(pthread_t, const char*), const char* name) {
    return fn(pthread_self(), name);
}
[[maybe_unused]] int set_name(int (*fn)(const char*), const char* name) { return fn(name); }

}  // namespace

void set_current_thread_name(const std::string& name) {
    // Cut on a character boundary to the 15 bytes the system takes.
    std::string cut = name;
    for (std::size_t n = name.size(); cut.size() > 15 && n > 0; --n) cut = utf8_prefix(name, n);
    set_name(&pthread_setname_np, cut.c_str());
}

}  // namespace velanto
