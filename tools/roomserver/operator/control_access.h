#pragma once
// Who may use the operator's page and its API. On a loopback address anyone on this machine may
// (as the console); on any other address, or when a token was given, a request must carry the
// control token: "Authorization: Bearer <token>", or the cookie the page sets once it was opened
// with "?token=<token>". The cookie holds a session value drawn by the server, never the token:
// a cookie reaches every service on the same host name, whatever its port. The room password
// plays no part.

#include <deque>
#include <optional>
#include <string>
#include <string_view>

class QHttpServerRequest;

namespace velanto::roomserver {

class ControlAccess {
  public:
    static constexpr char COOKIE[] = "velanto_control";

    // The access for a server listening on `host`; `token` is the one given on the command line
    // (then required even on loopback), else a fresh one is drawn where the host is not loopback.
    static ControlAccess for_host(const std::string& host, std::optional<std::string> token);
    static ControlAccess open() { return ControlAccess(std::string()); }

    bool required() const { return !token_.empty(); }
    // For the one start-up line that tells the operator how to open the page.
    const std::string& token() const { return token_; }

    // The request carries the token in its Authorization header or a live session in its cookie.
    bool admits(const QHttpServerRequest& request) const;
    // A fresh session value for the cookie of a page opened with the token; the oldest session
    // ends once MAX_SESSIONS are open.
    std::string open_session();
    static constexpr std::size_t MAX_SESSIONS = 64;
    // A token offered in a query (the page's first opening), compared in constant time.
    bool matches(std::string_view offered) const;

  private:
    explicit ControlAccess(std::string token) : token_(std::move(token)) {}
    std::string token_;  // empty: open
    std::deque<std::string> sessions_;
};

// Equal texts, in a time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

// Whether `host` (an address or "localhost") names this machine's loopback only.
bool is_loopback_host(const std::string& host);

}  // namespace velanto::roomserver
