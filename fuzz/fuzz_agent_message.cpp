// The room server's reader of what agents send: each input a message of one of a few
// connections (a join, heartbeats, receipts, anything), through the server's own handling; what
// it keeps stays bounded and what the operator's page is served stays valid JSON.
#include <QCoreApplication>

#include <memory>

#include "agent/protocol.h"
#include "fuzz_support.h"
#include "roomserver/agent_text.h"
#include "roomserver/operator/operator_state.h"
#include "roomserver/roomserver.h"

using namespace velanto;
using velanto::roomserver::RoomServer;

namespace {

RoomServer* server = nullptr;

// The longest kept text: its characters (up to 4 bytes each) and the cut's mark.
constexpr std::size_t MAX_KEPT_BYTES = 4 * roomserver::detail::MAX_LINE_TEXT_CHARS + 64;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::quiet_logging();
    static QCoreApplication app(*argc, *argv);
    RoomServer::Options options;
    options.limits.max_commands = 8;
    options.limits.max_rooms = 4;
    server = new RoomServer(options);  // lives to the end: its thread is never joined
    server->add_room("FUZZ01", {});
    // Joined agents whose heartbeats and receipts the inputs may be, and a command to answer.
    for (int conn = 1; conn <= 2; ++conn)
        server->take_text(conn, Json{{"type", AGENT_JOIN}, {"proto", PROTO_VERSION}, {"room_code", "FUZZ01"},
                                     {"nickname", "a" + std::to_string(conn)}}.dump());
    server->command_all("test", 60000);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int conn = 1 + data[0] % 3;  // two joined connections and one that is not
    const auto reply = server->take_text(conn, std::string(fuzz::as_text(data + 1, size - 1)));
    if (reply) reply->dump();  // sent as it is: must serialise

    for (const auto& a : server->agents())
        for (const std::string* text : {&a.nickname, &a.room_code, &a.version, &a.quality, &a.pending})
            fuzz::require(text->size() <= MAX_KEPT_BYTES, "an agent's texts are kept cut");
    fuzz::require(server->commands().size() <= 8, "commands kept in a ring");
    fuzz::require(server->rooms().size() <= 5, "rooms created by joins bounded");
    roomserver::state_json(*server).dump();  // what the page is served
    // The ring of received messages is copied whole to be read: now and then only.
    static unsigned inputs = 0;
    if (++inputs % 256 != 0) return 0;
    std::size_t kept = 0;
    for (const auto& r : server->received()) kept += r.text.size();
    fuzz::require(kept <= RoomServer::MAX_RECEIVED_BYTES + RoomServer::MAX_KEPT_MESSAGE_BYTES,
                  "received messages kept in a bounded ring");
    return 0;
}
