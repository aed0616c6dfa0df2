#pragma once
// Hands tasks to the thread that owns the mailbox (the thread that created it, or the one it
// was moved to with its parent). The tasks travel through our own lock and only a payload-free
// wake-up goes through Qt's event queue, so the hand-over is visible to race checkers.

#include <QObject>

#include <deque>
#include <functional>
#include <mutex>

namespace velanto {

class Mailbox : public QObject {
    Q_OBJECT
public:
    explicit Mailbox(QObject* parent = nullptr) : QObject(parent) {}
    // Any thread. Tasks run in order on the owning thread's event loop; tasks still queued when
    // the mailbox is destroyed are dropped.
    void post(std::function<void()> task);

private:
    Q_INVOKABLE void drain();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool wake_pending_ = false;
};

}  // namespace velanto
