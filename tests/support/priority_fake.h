#pragma once
// A priority backend that grants or refuses as told and records, with the local time and the
// thread, every raise, restore and lowering it was asked for.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/clock/timeutil.h"
#include "agent/realtime/priority.h"

namespace velanto::fixture {

class RecordingPriority final : public PriorityBackend {
public:
    struct Call {
        std::string what;  // "raise", "restore", "lower"
        double at_ms;
        std::thread::id thread;
        unsigned cpu = 0;  // the CPU's index, for "lower"
    };

    explicit RecordingPriority(bool grant = true) : grant_(grant) {}

    Grant raise_thread() noexcept override {
        note("raise");
        return grant_ ? Grant{true, 7, 42} : Grant{false, 13, 0};
    }
    void restore_thread(std::int64_t saved) noexcept override {
        note(saved == 42 ? "restore" : "restore with a wrong token");
    }
    std::string describe_raise(const Grant& g) const override {
        return g.granted ? "假优先级 " + std::to_string(g.code) : "假拒绝 " + std::to_string(g.code);
    }

    // Records the lowering; the thread itself stays as it is.
    bool lower_thread_onto(unsigned index) noexcept override {
        note("lower", index);
        return grant_;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<Call> calls_of(const std::string& what) const {
        std::vector<Call> out;
        for (auto& c : calls())
            if (c.what == what) out.push_back(c);
        return out;
    }

private:
    void note(const char* what, unsigned cpu = 0) noexcept {
        try {
            std::lock_guard lock(mutex_);
            calls_.push_back({what, now_ms(), std::this_thread::get_id(), cpu});
        } catch (...) {
        }
    }

    const bool grant_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace velanto::fixture
