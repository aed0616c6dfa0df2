// The settings loader: the bytes of agent_config.json through parse_config, the part of
// load_config that reads them, then its typed values and the join the headless agent makes of
// them. A map it accepts must survive a save and a load unchanged.
#include "fuzz_support.h"
#include "agent/session/join_form.h"
#include "agent/session/settings.h"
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

    // What the window and the headless agent read from it.
    const AgentSettings s = read_settings(read.value);
    const auto checked = check_join_form(
        {s.server_preset, s.server_custom, s.room, {}, s.nickname, s.target_app, s.compensation_ms});
    if (const auto* request = std::get_if<JoinRequest>(&checked))
        fuzz::require(room_code_warning(request->room).empty(), "a join goes only to a room code that passes");

    // Our own file must never be the one that is kept aside as damaged.
    const std::string saved = saved_text(read.value);
    const JsonRead again = parse_config(saved);
    fuzz::require(again.ok(), "a saved file reads back");
    fuzz::require(saved_text(again.value) == saved, "a saved file reads back unchanged");
    return 0;
}
