// The room server's reader of HTTP requests on its port: where each request ends and whether it
// stays within the bounds, whatever bytes arrive and however they are split.
#include "fuzz_support.h"
#include "roomserver/http_framing.h"

using namespace velanto;
using velanto::roomserver::detail::RequestFraming;

namespace {

constexpr std::size_t HEAD = 512;
constexpr std::size_t BODY = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte says where the bytes are split, the rest are the connection's bytes.
    const std::size_t step = 1 + data[0] % 17;
    const std::string_view bytes = fuzz::as_text(data + 1, size - 1);

    RequestFraming whole(HEAD, BODY);
    whole.feed(bytes);
    RequestFraming pieces(HEAD, BODY);
    std::uint64_t completed = 0;
    int refusal = 0;
    for (std::size_t i = 0; i < bytes.size(); i += step) {
        pieces.feed(bytes.substr(i, step));
        fuzz::require(pieces.completed() >= completed, "requests once complete stay complete");
        fuzz::require(refusal == 0 || pieces.refusal() == refusal, "a refusal stands");
        completed = pieces.completed();
        refusal = pieces.refusal();
    }
    fuzz::require(whole.refusal() == pieces.refusal(), "the same refusal however the bytes are split");
    fuzz::require(whole.completed() == pieces.completed(), "the same requests however the bytes are split");
    fuzz::require(whole.in_request() == pieces.in_request(), "the same state however the bytes are split");
    const int r = whole.refusal();
    fuzz::require(r == 0 || r == 400 || r == 413 || r == 431, "a refusal is one of the answered statuses");
    // Every complete request took at least a request line's few bytes.
    fuzz::require(whole.completed() <= bytes.size() / 4 + 1, "no request made of nothing");
    return 0;
}
