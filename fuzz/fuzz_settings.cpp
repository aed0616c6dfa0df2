// The settings loader: the bytes of agent_config.json through parse_config, the part of
// load_config that reads them. A map it accepts must survive a save and a load unchanged.
#include "fuzz_support.h"
#include "agent/session/settings_file.h"

using namespace velanto;

namespace {

std::string saved_text(const Json& cfg) {
    return cfg.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const JsonRead read = parse_config(fuzz::as_text(data, size));
    if (!read.ok()) {
        fuzz::require(!read.error.empty(), "a refused file has a reason for the warning");
        return 0;
    }
    fuzz::require(read.value.is_object(), "the map is an object");

    // What the window reads from it.
    config_text(read.value, "room");
    config_bool(read.value, "topmost");
    config_int(read.value, "compensation");

    // Our own file must never be the one that is kept aside as damaged.
    const std::string saved = saved_text(read.value);
    const JsonRead again = parse_config(saved);
    fuzz::require(again.ok(), "a saved file reads back");
    fuzz::require(saved_text(again.value) == saved, "a saved file reads back unchanged");
    return 0;
}
