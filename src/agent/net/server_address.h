#pragma once
// The room server's address as the user chose it ("10.0.0.5:8765", "https://h/api",
// "wss://h/ws"), and the two URLs taken from it: the engine's WebSocket URL and the updater's
// HTTP base. Both are derived from the text by plain rules, not by a URL parser: a bare
// "host:port" would parse as a scheme and a host would come back in lower case, while the
// "connecting" event and the log show the URL exactly as derived. A value type; any thread.

#include <string>
#include <string_view>

namespace velanto {

class ServerAddress {
public:
    ServerAddress() = default;
    // The text as given; white space around it counts for nothing. Not explicit: an address is
    // its text, as a QUrl is.
    ServerAddress(std::string text) : text_(std::move(text)) {}
    ServerAddress(std::string_view text) : text_(text) {}
    ServerAddress(const char* text) : text_(text) {}

    const std::string& text() const { return text_; }

    // "https://h" -> "wss://h/ws", "http://h:900/" -> "ws://h:900/ws", "h:900" -> "ws://h:900/ws".
    // Only lower-case "http://", "https://", "ws://" and "wss://" count as schemes; anything else
    // gets "ws://" in front. Trailing slashes give way to one "/ws", also after an existing "/ws".
    std::string websocket_url() const;

    // "wss://h/ws" -> "https://h", "ws://h/ws/" -> "http://h", a bare "h" -> "https://h";
    // http(s) and other schemes stay. Trailing slashes and one "/ws" before them go. Empty for a
    // blank address.
    std::string http_base() const;

private:
    std::string text_;
};

}  // namespace velanto
