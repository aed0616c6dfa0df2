#pragma once
// Points the process's standard-error descriptor at the null device for as long as the
// object lives, so that harmless warnings of the image decoder while windows are created stay
// off the console. Process-wide: what any thread writes to standard error meanwhile is lost.

#include <functional>

namespace velanto {

// The descriptor calls, so the fall-back paths can be tested.
struct FdApi {
    std::function<int()> open_null;  // a descriptor writing to the null device, or -1
    std::function<int(int fd)> dup;
    std::function<int(int from, int to)> dup2;
    std::function<int(int fd)> close;
};

// The C runtime's calls on this system.
const FdApi& system_fd_api();

class StderrSilence {
public:
    explicit StderrSilence(const FdApi& api = system_fd_api());
    ~StderrSilence();
    StderrSilence(const StderrSilence&) = delete;
    StderrSilence& operator=(const StderrSilence&) = delete;

    // False when standard error was left as it was (no null device, or no descriptor 2).
    bool active() const { return saved_ >= 0; }

private:
    const FdApi& api_;
    int null_ = -1;
    int saved_ = -1;
};

}  // namespace velanto
