/*
 * Queues tasks under a lock and runs them in batches on the owning thread, with at most one
 * wake-up outstanding.
 */
#include "agent/system/mailbox.h"

namespace velanto {

void Mailbox::post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    if (wake_pending_) return;
    wake_pending_ = true;
    QMetaObject::invokeMethod(this, "drain", Qt::QueuedConnection);
}

void Mailbox::drain() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(tasks_);
        wake_pending_ = false;
    }
    // Runs outside the lock, so a task may itself post; the new task waits for the next wake-up.
    for (auto& task : batch) task();
}

}  // namespace velanto
