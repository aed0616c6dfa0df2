/*
 * Finds where each HTTP/1.x request ends in a stream that may be split at any point. feed() is a
 * state machine: it hands the next bytes to the step for the current state, drops as many as that
 * step used, and goes on until the input runs out or refusal_ is set, which stops it for good. The
 * head and the chunk lines share buffer_, so a finished step clears it for the next. Several
 * requests in one call are counted one by one, since request_done() returns to Idle with the rest
 * still to read.
 */
#include "roomserver/http_framing.h"

#include <algorithm>
#include <cctype>

namespace velanto::roomserver::detail {

namespace {

// A chunk-size line with its extensions is short; longer is an attack, not a client.
constexpr std::size_t MAX_CHUNK_LINE_BYTES = 1024;
constexpr std::size_t MAX_LENGTH_DIGITS = 18;  // fits a 64-bit count

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void RequestFraming::feed(std::string_view bytes) {
    while (!bytes.empty() && refusal_ == 0) {
        std::size_t used = 0;
        switch (state_) {
            case State::Idle:
                // Empty lines between requests are allowed and ignored.
                if (bytes.front() == '\r' || bytes.front() == '\n') {
                    used = 1;
                    break;
                }
                state_ = State::Head;
                buffer_.clear();
                head_bytes_ = 0;
                body_bytes_ = 0;
                // Nothing is consumed here, so the same byte is read again as the first of the
                // head.
                continue;
            case State::Head:
                used = read_head(bytes);
                break;
            case State::Body:
            case State::ChunkData:
                // Takes at most what the body or chunk still lacks, so later bytes stay in the
                // input: with 5 left and 8 arrived, 5 are used and 3 go round the loop again.
                used = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
                remaining_ -= used;
                if (remaining_ == 0) {
                    if (state_ == State::Body) {
                        request_done();
                    } else {
                        state_ = State::ChunkEnd;
                        buffer_.clear();
                    }
                }
                break;
            case State::ChunkSize:
            case State::ChunkEnd:
            case State::Trailer:
                used = read_line(bytes);
                break;
        }
        bytes.remove_prefix(used);
    }
}

std::size_t RequestFraming::read_head(std::string_view bytes) {
    const std::size_t old = buffer_.size();
    const std::size_t take = std::min(bytes.size(), max_head_ - std::min(old, max_head_));
    buffer_.append(bytes.substr(0, take));
    // The empty line may straddle two reads.
    const std::size_t from = old >= 3 ? old - 3 : 0;
    std::size_t end = std::string::npos;
    if (const auto crlf = buffer_.find("\r\n\r\n", from); crlf != std::string::npos) end = crlf + 4;
    // npos is the largest value, so min() takes this end when no CRLF one was found, and otherwise
    // the earlier of the two.
    if (const auto lf = buffer_.find("\n\n", from); lf != std::string::npos) end = std::min(end, lf + 2);
    if (end != std::string::npos) {
        buffer_.resize(end);
        head_done();
        // Counts only bytes of this call: with 10 held before and the head ending at 30, 20 were
        // used, and what follows is body or the next request.
        return end - old;
    }
    // Reached only when no end was found, so a head that ends at exactly max_head_ bytes is still
    // accepted.
    if (buffer_.size() >= max_head_) refuse(431);
    return take;
}

void RequestFraming::head_done() {
    std::string_view head(buffer_);
    const std::size_t first_end = head.find('\n');
    const std::string_view request = trimmed(head.substr(0, first_end));
    const std::size_t sp1 = request.find(' ');
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : request.find(' ', sp1 + 1);
    if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
        request.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0)
        return refuse(400);

    std::string length;
    bool chunked = false;
    std::string_view rest = head.substr(first_end + 1);
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(line.substr(0, colon));
        const std::string_view value = trimmed(line.substr(colon + 1));
        if (name == "content-length") {
            // Two different lengths: which one ends the request is for an attacker to choose.
            if (!all_digits(value) || value.size() > MAX_LENGTH_DIGITS ||
                (!length.empty() && length != value))
                return refuse(400);
            length = value;
        } else if (name == "transfer-encoding") {
            if (lower(value) != "chunked" || chunked) return refuse(400);
            chunked = true;
        }
    }
    if (chunked && !length.empty()) return refuse(400);
    head_bytes_ = buffer_.size();
    // length is a copy and outlives this clear; the views into buffer_ do not, and must not be
    // used below.
    buffer_.clear();
    if (chunked) {
        state_ = State::ChunkSize;
        return;
    }
    // Cannot throw: the text is digits only and at most 18 of them.
    const std::uint64_t size = length.empty() ? 0 : std::stoull(length);
    if (size > max_body_) return refuse(413);
    // Completed here, because feed() would not run the Body step until another byte arrived.
    if (size == 0) return request_done();
    remaining_ = size;
    state_ = State::Body;
}

std::size_t RequestFraming::read_line(std::string_view bytes) {
    const std::size_t eol = bytes.find('\n');
    const std::size_t used = eol == std::string_view::npos ? bytes.size() : eol + 1;
    // Capped so that one huge input is not copied whole; two bytes over the limit are enough to
    // fail the check below.
    buffer_.append(bytes.substr(0, std::min(used, MAX_CHUNK_LINE_BYTES + 2)));
    if (buffer_.size() > MAX_CHUNK_LINE_BYTES) {
        refuse(state_ == State::Trailer ? 431 : 400);
        return used;
    }
    if (eol != std::string_view::npos) line_done();
    return used;
}

void RequestFraming::line_done() {
    // Needs buffer_ to end in the newline, which is cut off here; trimmed() then drops the
    // carriage return.
    const std::string_view line = trimmed(std::string_view(buffer_).substr(0, buffer_.size() - 1));
    switch (state_) {
        case State::ChunkSize: {
            const std::string_view hex = trimmed(line.substr(0, line.find(';')));
            if (hex.empty() || hex.size() > 15 ||
                !std::all_of(hex.begin(), hex.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
                return refuse(400);
            // At most 15 hex digits stay below 2^60, so this fits 64 bits. The line "1a;x=y" gives
            // 26.
            const std::uint64_t size = std::stoull(std::string(hex), nullptr, 16);
            buffer_.clear();
            if (size == 0) {
                state_ = State::Trailer;
                return;
            }
            body_bytes_ += size;
            // The announced size counts at once, so an oversized body is refused before the
            // chunk's bytes arrive.
            if (body_bytes_ > max_body_) return refuse(413);
            remaining_ = size;
            state_ = State::ChunkData;
            return;
        }
        case State::ChunkEnd:
            if (!line.empty()) return refuse(400);
            buffer_.clear();
            state_ = State::ChunkSize;
            return;
        case State::Trailer:
            if (line.empty()) return request_done();
            // Trailer lines share the head's bound, so they add to the bytes the head already
            // used.
            head_bytes_ += buffer_.size();
            buffer_.clear();
            if (head_bytes_ > max_head_) refuse(431);
            return;
        default:
            return;
    }
}

void RequestFraming::request_done() {
    ++completed_;
    buffer_.clear();
    state_ = State::Idle;
}

}  // namespace velanto::roomserver::detail
