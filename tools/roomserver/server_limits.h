#pragma once
// What the room server lets any peer make it hold: the bounds of every HTTP connection on its
// port and of the state it keeps. Defaults are the real ones; tests shorten the deadlines.

#include <cstddef>

namespace velanto::roomserver {

struct ServerLimits {
    std::size_t max_head_bytes = 16 * 1024;  // request line and headers of each request
    std::size_t max_body_bytes = 64 * 1024;  // the API's bodies are a few hundred bytes
    // From a request's first byte (a connection's first request: from the accept) to its last;
    // bytes arriving slowly do not extend it.
    int request_deadline_ms = 10000;
    // A kept-alive connection with no request for this long is closed (a live feed is not idle).
    int keep_alive_idle_ms = 5000;
    int max_connections = 1024;          // open at once, agents included
    int max_connections_per_peer = 64;   // from one address
    std::size_t max_commands = 1000;     // the last ones kept for the page and the report
    std::size_t max_rooms = 256;         // rooms created by joins; rooms given at start stay
    double empty_room_keep_ms = 10 * 60 * 1000;  // an empty room created by a join is then forgotten
};

}  // namespace velanto::roomserver
