#pragma once
// A scripted answer of the room server's HTTP side, for tests of a client's failure paths:
// another status, a redirect, a body of the test's own, a wrong or missing Content-Length, a
// slow or cut-off body. A default-constructed script is the plain answer (the file, or 404).

#include <cstdint>
#include <optional>
#include <string>

namespace velanto::roomserver {

struct HttpScript {
    int status = 200;
    std::optional<std::string> body;  // instead of the file below /update/
    std::string location;             // a Location header (give it a 3xx status)
    std::optional<std::string>
        content_length;            // the header's text instead of the true length; "" leaves it out
    int pause_ms = 0;              // silence between the head and the body
    std::int64_t bytes_per_s = 0;  // pace of the body; 0: as fast as the socket takes it
    std::int64_t cut_after = -1;   // close the connection after this many body bytes
};

}  // namespace velanto::roomserver
