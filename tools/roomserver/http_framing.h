#pragma once
// Where each HTTP/1.1 request on a connection ends, read as the bytes arrive: the head up to its
// empty line, then a body by Content-Length or by chunks. Bounds the head and the body of every
// request, so a peer is refused before anything holds more than the bounds. Holds only the head
// being read; body bytes are counted, never kept. Any byte sequence may arrive.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velanto::roomserver::detail {

class RequestFraming {
  public:
    RequestFraming(std::size_t max_head_bytes, std::size_t max_body_bytes)
        : max_head_(max_head_bytes), max_body_(max_body_bytes) {}

    // Reads the next bytes of the connection. Once refused, reads nothing more.
    void feed(std::string_view bytes);

    // 0 while the bytes so far are acceptable, else the status to answer: 400 (malformed framing),
    // 413 (body over the bound), 431 (head over the bound).
    int refusal() const { return refusal_; }
    // Requests read to their end.
    std::uint64_t completed() const { return completed_; }
    // Some bytes of a request not yet read to its end have arrived.
    bool in_request() const { return state_ != State::Idle; }

  private:
    enum class State { Idle, Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer };

    std::size_t read_head(std::string_view bytes);
    std::size_t read_line(std::string_view bytes);  // chunk size and trailer lines
    void head_done();
    void line_done();
    void request_done();
    void refuse(int status) { refusal_ = status; }

    std::size_t max_head_;
    std::size_t max_body_;
    State state_ = State::Idle;
    std::string buffer_;             // the head (or the chunk line) read so far
    std::size_t head_bytes_ = 0;     // head and trailer bytes of this request
    std::uint64_t remaining_ = 0;    // body or chunk bytes still to come
    std::uint64_t body_bytes_ = 0;   // of this request
    std::uint64_t completed_ = 0;
    int refusal_ = 0;
};

}  // namespace velanto::roomserver::detail
