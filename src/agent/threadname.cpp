#include "agent/threadname.h"

#ifndef _WIN32
#include <pthread.h>
#endif

#include "agent/timeutil.h"

namespace velanto {

#ifndef _WIN32
void set_current_thread_name(const std::string& name) {
    // Cut on a character boundary to the 15 bytes the system takes.
    std::string cut = name;
    for (std::size_t n = name.size(); cut.size() > 15 && n > 0; --n) cut = utf8_prefix(name, n);
#ifdef __APPLE__
    pthread_setname_np(cut.c_str());
#else
    pthread_setname_np(pthread_self(), cut.c_str());
#endif
}
#endif

}  // namespace velanto
