#pragma once
// Owns the running room server and can restart it in the same process, as a real restart would:
// every connection ends and everything the server held (rooms joins created, tokens, commands,
// receipts) is gone; the new server listens on the same port and gets the same set-up again.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <stdexcept>

#include "roomserver/roomserver.h"

namespace velanto::roomserver {

class ServerHost {
  public:
    // Applied to every server this host starts (rooms, clock, line sink, observer).
    using Setup = std::function<void(RoomServer&)>;

    // Throws as RoomServer's constructor does.
    ServerHost(RoomServer::Options options, Setup setup);

    // Runs `fn` with the server of the moment; a restart waits until it returns. Any thread but
    // the server's own (the operator's page asks for a restart through FaultModes instead).
    template <class Fn>
    decltype(auto) with(Fn&& fn) const {
        std::shared_lock lock(mutex_);
        if (!server_)
            throw std::runtime_error("the room server did not come back after its restart");
        return fn(*server_);
    }
    // Any thread but the server's. Throws std::runtime_error when the port cannot be listened on
    // again within a few seconds; the host then has no server until the next restart succeeds.
    void restart();
    int port() const { return port_; }
    int restarts() const;

  private:
    RoomServer::Options options_;
    Setup setup_;
    int port_ = 0;
    mutable std::shared_mutex mutex_;
    std::unique_ptr<RoomServer> server_;
    int restarts_ = 0;
};

}  // namespace velanto::roomserver
