#pragma once
// What every engine benchmark starts from: log lines in a throw-away home, a loopback room
// server whose clock is shifted by a known amount, and join options for it.

#include <QTemporaryDir>

#include "agent/engine/engine.h"
#include "agent/log/logsetup.h"
#include "roomserver/roomserver.h"

namespace velanto::bench {

inline constexpr double SERVER_OFFSET_MS = 12345.678;

// Keeps the engine's log lines out of the terminal; lives as long as the benchmark.
class QuietLog {
public:
    QuietLog() {
        qputenv("HOME", home_.path().toUtf8());
        setup_logging(LogLevel::WARNING);
    }

private:
    QTemporaryDir home_;
};

inline void prepare_server(roomserver::RoomServer& server) {
    server.set_clock_offset_ms(SERVER_OFFSET_MS);
    server.add_room("ROOM1", {});
}

inline AgentEngine::Options join_options(const roomserver::RoomServer& server) {
    AgentEngine::Options o;
    o.server_url = server.http_url();
    o.room_code = "ROOM1";
    o.nickname = "bench";
    return o;
}

}  // namespace velanto::bench
