// The reply to "agent.join": one received text through handle_join_reply.
#include "fuzz_engine.h"

using namespace velanto;

// libFuzzer runs this once before the first input, so logging is already quiet when the first
// engine is made.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bool connected_event = false;
    // The callback writes to a local of this frame, so no event may arrive once the function has
    // returned.
    auto engine = fuzz::idle_engine(std::make_shared<fuzz::CountingKey>(), [&](const EngineEvent& event) {
        to_json(event).dump(-1, ' ', false, Json::error_handler_t::replace);  // as the probe prints it
        if (std::holds_alternative<Connected>(event)) connected_event = true;
    });

    const auto failure = engine->handle_join_reply(std::string(fuzz::as_text(data, size)));
    if (failure) fuzz::require(!failure->empty(), "a failed join says why");
    // Reads the flag at once, so Connected must be delivered before handle_join_reply returns.
    fuzz::require(!failure == engine->connected() && !failure == connected_event,
                  "joined, and saying so, exactly when the reply has no failure");

    fuzz::leave_and_wait(engine);
    return 0;
}
