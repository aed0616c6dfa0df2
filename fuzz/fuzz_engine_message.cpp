// The engine's handling of received texts in a joined session. Each line of the input is one
// message through handle_message (the depth guard, then dispatch), up to MAX_MESSAGES, so that
// sequences such as a command and its cancel are reached. The clock has a sample first, so that
// "command.exec" gets as far as a fire thread.
#include "fuzz_engine.h"

using namespace velanto;

namespace {

constexpr std::size_t MAX_MESSAGES = 16;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto key = std::make_shared<fuzz::CountingKey>();
    std::atomic<int> fired_ok{0};
    auto engine = fuzz::idle_engine(key, [&fired_ok](const EngineEvent& event) {
        // As the probe prints it.
        to_json(event).dump(-1, ' ', false, Json::error_handler_t::replace);
        const auto* fired = std::get_if<CommandFired>(&event);
        if (fired && fired->status == "ok") ++fired_ok;
    });

    // A clock answer for a request of the engine's own: the server's clock equals ours.
    const Json request = engine->clock().make_request();
    const auto synced = engine->handle_message(
        Json{{"type", "clock.sync_res"}, {"id", request["id"]}, {"ts", now_ms()}}.dump());
    fuzz::require(!synced && engine->clock().offset_ms(), "the priming clock answer is taken");

    std::string_view rest = fuzz::as_text(data, size);
    for (std::size_t n = 0; n < MAX_MESSAGES && !rest.empty(); ++n) {
        const auto end = rest.find('\n');
        const std::string message(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (const auto failure = engine->handle_message(message)) {
            fuzz::require(!failure->empty(), "a failure that ends the session says why");
            break;  // the session ends here
        }
    }

    fuzz::leave_and_wait(engine);
    fuzz::require(key->presses == fired_ok, "every press is reported as fired, and only a press");
    return 0;
}
