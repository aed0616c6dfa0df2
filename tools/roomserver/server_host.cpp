#include "roomserver/server_host.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velanto::roomserver {

namespace {
// The old listener's port is free again at once; other programs may hold it for a moment.
constexpr int LISTEN_ATTEMPTS = 50;
constexpr auto LISTEN_RETRY = std::chrono::milliseconds(100);
}  // namespace

ServerHost::ServerHost(RoomServer::Options options, Setup setup)
    : options_(std::move(options)), setup_(std::move(setup)) {
    server_ = std::make_unique<RoomServer>(options_);
    port_ = server_->port();
    options_.port = port_;  // a restart comes back where agents look for it
    if (setup_) setup_(*server_);
}

void ServerHost::restart() {
    std::unique_lock lock(mutex_);
    server_.reset();
    ++restarts_;
    for (int attempt = 1;; ++attempt) {
        try {
            server_ = std::make_unique<RoomServer>(options_);
            break;
        } catch (const std::runtime_error&) {
            if (attempt == LISTEN_ATTEMPTS) throw;
            std::this_thread::sleep_for(LISTEN_RETRY);
        }
    }
    if (setup_) setup_(*server_);
}

int ServerHost::restarts() const {
    std::shared_lock lock(mutex_);
    return restarts_;
}

}  // namespace velanto::roomserver
