/*
 * Points descriptor 2 at the null device and back through the FdApi table. saved_ is set only once
 * every step has worked, so the destructor can tell whether there is anything to undo.
 */
#include "gui/platform/stderr_silence.h"

#include <cstdio>

namespace velanto {

namespace {
constexpr int STDERR_FD = 2;
}

StderrSilence::StderrSilence(const FdApi& api) : api_(api) {
    null_ = api_.open_null();
    const int saved = null_ >= 0 ? api_.dup(STDERR_FD) : -1;
    if (null_ < 0 || saved < 0) {
        if (null_ >= 0) api_.close(null_);
        null_ = -1;
        return;
    }
    std::fflush(stderr);
    if (api_.dup2(null_, STDERR_FD) < 0) {
        api_.close(saved);
        api_.close(null_);
        null_ = -1;
        return;
    }
    saved_ = saved;
}

StderrSilence::~StderrSilence() {
    if (saved_ < 0) return;
    // Buffered text must leave while descriptor 2 still points at the null device.
    std::fflush(stderr);
    api_.dup2(saved_, STDERR_FD);
    api_.close(null_);
    api_.close(saved_);
}

}  // namespace velanto
