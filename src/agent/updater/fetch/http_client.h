#pragma once
// One blocking HTTP(S) GET on the calling thread, through a QNetworkAccessManager and a local
// event loop of that thread (an update thread of its own or a thread running a Qt loop). The
// body is handed over in pieces as it arrives and never held whole.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velanto::detail {

// Redirects followed before the request fails; none may lead from https:// to http://.
inline constexpr int MAX_REDIRECTS = 5;
// Largest piece handed to on_data.
inline constexpr std::int64_t HTTP_PIECE_BYTES = 65536;

// A failure of the request itself: network, time-out, status, refused redirect.
class HttpError : public std::runtime_error {
public:
    explicit HttpError(const std::string& message, int status = 0)
        : std::runtime_error(message), status_(status) {}
    // The final response's HTTP status when the server answered with a failure; 0 otherwise.
    int status() const { return status_; }

private:
    int status_;
};

struct HttpRequest {
    std::string url;  // http:// or https://
    // Bounds the connection set-up and each wait for data, not the whole transfer.
    double timeout_s = 10;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the User-Agent
    // Bounds the whole request, redirects and body included, when above 0: a server that
    // drips a byte just inside each wait must still let go.
    double deadline_s = 0;
    // What the failure says when the deadline passes; empty: the request's own words.
    std::string deadline_message;
};

// What becomes of the response. `on_start` runs once the final, successful response has begun,
// with its Content-Length header as sent (absent when there is none); `on_data` with each
// piece of the body in order. Whatever either throws abandons the request and is rethrown.
struct HttpSink {
    std::function<void(const std::optional<std::string>& content_length)> on_start;
    std::function<void(std::string_view piece)> on_data;
};

// Any thread with a QCoreApplication in the process. Throws HttpError, or what the sink threw.
// https:// gets a fresh make_tls_config(). A body that ends before (or runs past) the length
// its Content-Length announced is a failure: the connection broke.
void http_get(const HttpRequest& request, const HttpSink& sink);

// A Content-Length header's value as a whole number (blanks around it and a sign allowed);
// absent when it is none.
std::optional<std::int64_t> parse_content_length(std::string_view text);

}  // namespace velanto::detail
