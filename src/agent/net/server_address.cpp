/*
 * Derives the WebSocket URL and the HTTP base from the trimmed address by swapping prefixes and
 * trimming the end.
 */
#include "agent/net/server_address.h"

#include "agent/text/text.h"

namespace velanto {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

// Replaces `prefix` at the start of `s` by `by`; false when `s` does not start with it.
bool replace_prefix(std::string& s, std::string_view prefix, std::string_view by) {
    if (!s.starts_with(prefix)) return false;
    s.replace(0, prefix.size(), by);
    return true;
}

}  // namespace

std::string ServerAddress::websocket_url() const {
    std::string url(trim(text_));
    if (!replace_prefix(url, "http://", "ws://") && !replace_prefix(url, "https://", "wss://") &&
        !url.starts_with("ws://") && !url.starts_with("wss://"))
        url.insert(0, "ws://");
    return std::string(without_trailing_slashes(url)) + "/ws";
}

std::string ServerAddress::http_base() const {
    std::string url(trim(text_));
    if (url.empty()) return {};
    if (!replace_prefix(url, "wss://", "https://") && !replace_prefix(url, "ws://", "http://") &&
        url.find("://") == std::string::npos)
        url.insert(0, "https://");
    std::string_view base = without_trailing_slashes(url);
    if (base.ends_with("/ws")) base.remove_suffix(3);
    return std::string(without_trailing_slashes(base));
}

}  // namespace velanto
