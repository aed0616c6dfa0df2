// Linux: SCHED_FIFO for the final stretch, where the process may use it (root, CAP_SYS_NICE or
// a non-zero RLIMIT_RTPRIO); otherwise the thread stays as it is.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cerrno>

#include "agent/realtime/priority.h"

namespace velanto {

namespace {

// Any real-time level outranks every ordinary thread, the player's decoder included. A low
// one stays below the audio threads that desktops raise (up to 20) and the kernel's threaded
// interrupt handlers (50), so sound and devices keep running during the stretch.
constexpr int FIFO_PRIORITY = 10;

int set_fifo(int level) {
    sched_param param{};
    param.sched_priority = level;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

class LinuxPriority final : public PriorityBackend {
public:
    Grant raise_thread() noexcept override {
        int policy = 0;
        sched_param old{};
        if (const int error = pthread_getschedparam(pthread_self(), &policy, &old))
            return {false, error, 0};
        const std::int64_t saved = (std::int64_t{policy} << 32) | old.sched_priority;
        int level = FIFO_PRIORITY;
        int error = set_fifo(level);
        if (error == EPERM) {
            // Without the right, RLIMIT_RTPRIO is the highest level allowed.
            rlimit limit{};
            if (getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur > 0 &&
                limit.rlim_cur < rlim_t(level)) {
                level = static_cast<int>(limit.rlim_cur);
                error = set_fifo(level);
            }
        }
        if (error) return {false, error, 0};
        return {true, level, saved};
    }

    void restore_thread(std::int64_t saved) noexcept override {
        sched_param param{};
        param.sched_priority = static_cast<int>(saved & 0xffffffff);
        // Going down is always allowed.
        pthread_setschedparam(pthread_self(), static_cast<int>(saved >> 32), &param);
    }

    std::string describe_raise(const Grant& grant) const override {
        if (grant.granted) return "SCHED_FIFO 优先级 " + std::to_string(grant.code);
        if (grant.code == EPERM) return "无权使用 SCHED_FIFO：需要 root、CAP_SYS_NICE 或非零的 RLIMIT_RTPRIO";
        return "SCHED_FIFO 设置失败，错误 " + std::to_string(grant.code);
    }

    // SCHED_IDLE: any ordinary thread that wakes takes the CPU at once. Going down needs no right.
    bool lower_thread_onto(unsigned index) noexcept override {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return false;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (!CPU_ISSET(cpu, &allowed) || index-- > 0) continue;
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_param param{};
            return pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0 &&
                   pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0;
        }
        return false;
    }
};

}  // namespace

std::unique_ptr<PriorityBackend> system_priority_backend() {
    return std::make_unique<LinuxPriority>();
}

}  // namespace velanto
