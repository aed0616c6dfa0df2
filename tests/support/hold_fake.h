/*
 * Stands in for a real hold in tests: begin_hold and end_hold append to one mutex-guarded list,
 * and calls and calls_of hand out copies, so a test can look while other threads still use the
 * backend.
 */
#pragma once
// A hold backend that holds, refuses or throws as told and records, with the thread, every hold
// and release it was asked for.

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/realtime/joined_hold.h"

namespace velanto::fixture {

class RecordingHold final : public HoldBackend {
public:
    struct Call {
        std::string what;  // "hold", "release"
        std::thread::id thread;
    };

    explicit RecordingHold(bool grant = true, bool throws = false) : grant_(grant), throws_(throws) {}

    HoldAnswer begin_hold() override {
        // Thrown before the note, so a throwing hold leaves no entry in the list; a refused one
        // does.
        if (throws_) throw std::runtime_error("hold failed");
        note("hold");
        return grant_ ? HoldAnswer{true, 9, "假保持"} : HoldAnswer{false, 0, "假保持失败 5"};
    }
    void end_hold(std::int64_t token) noexcept override {
        // Only 9, the token begin_hold grants, counts: end_hold(0) is recorded under the other
        // text, and calls_of("release") leaves it out.
        note(token == 9 ? "release" : "release with a wrong token");
    }
    std::string describe_unanswered() const override { return "假保持失败 0"; }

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
    void note(const char* what) noexcept {
        // An exception leaving this noexcept function would end the process; a failed append loses
        // the entry instead.
        try {
            std::lock_guard lock(mutex_);
            calls_.push_back({what, std::this_thread::get_id()});
        } catch (...) {
        }
    }

    const bool grant_;
    const bool throws_;
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace velanto::fixture
