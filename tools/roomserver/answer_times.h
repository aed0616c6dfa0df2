#pragma once
// How long the server itself takes over each clock request: from the moment its text reached
// the server (the WebSocket layer has read and decoded the frame) to the moment the answer was
// handed to the socket. Separates the server's own share of an agent's round trip from the
// machine's. The server thread records; any thread takes. Keeps the last RING samples.

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace velanto::roomserver {

class AnswerTimes {
  public:
    static constexpr std::size_t RING = 1 << 16;

    void record(double us) {
        std::lock_guard lock(mutex_);
        if (samples_.size() < RING) {
            samples_.push_back(us);
        } else {
            samples_[next_] = us;
            next_ = (next_ + 1) % RING;
        }
    }
    // The samples since the last take, oldest first or in ring order once it wrapped.
    std::vector<double> take() {
        std::lock_guard lock(mutex_);
        next_ = 0;
        return std::exchange(samples_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<double> samples_;
    std::size_t next_ = 0;
};

}  // namespace velanto::roomserver
