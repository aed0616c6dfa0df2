// The server address as the user chose it, to the engine's WebSocket URL.
#include <gtest/gtest.h>

#include "agent/net/server_address.h"

using namespace velanto;

TEST(ServerAddress, WebSocketUrlFromTheUsersText) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://10.0.0.5", "wss://10.0.0.5/ws"},
        {"http://10.0.0.5:900/", "ws://10.0.0.5:900/ws"},
        {"10.0.0.5:900", "ws://10.0.0.5:900/ws"},
        {"wss://10.0.0.5/base//", "wss://10.0.0.5/base/ws"},
        {"ws://10.0.0.5:900/ws", "ws://10.0.0.5:900/ws/ws"},
        {"HTTPS://10.0.0.5", "ws://HTTPS://10.0.0.5/ws"},
        {"  http://h:1  ", "ws://h:1/ws"},
        {"\u3000wss://h\u00a0", "wss://h/ws"},  // trimmed as the HTTP base is
    };
    for (auto [in, out] : cases) EXPECT_EQ(ServerAddress(in).websocket_url(), out) << in;
}
