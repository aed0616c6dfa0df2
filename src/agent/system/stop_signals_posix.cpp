#include "agent/system/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace velanto {

namespace {
sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

void block_stop_signals() {
    // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
    // sigwait.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_stop_signals(std::function<void()> on_stop) {
    std::thread([on_stop = std::move(on_stop)] {
        const sigset_t set = stop_set();
        int signo = 0;
        while (sigwait(&set, &signo) != 0) {
        }
        on_stop();
    }).detach();
}

}  // namespace velanto
