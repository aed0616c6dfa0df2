/*
 * Loads and saves the settings as one JSON object and reads typed values out of it. load_config()
 * turns a missing or unusable file into an empty object, so the typed readers then give their
 * fallbacks. Nothing is cached: each load reads the file again, and a changed map lasts only once
 * save_config() has written it.
 */
#include "gui/settings.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include "agent/logsetup.h"
#include "gui/constants.h"

namespace velanto {

namespace {

constexpr char CONFIG_FILE_NAME[] = "agent_config.json";
// Writing back nests as deep as reading does; a file nested deeper than any real settings
// file would overflow the stack there.
constexpr int MAX_DEPTH = 64;

}  // namespace

std::filesystem::path config_path() { return app_data_dir() / CONFIG_FILE_NAME; }

Json load_config() {
    std::ifstream in(config_path(), std::ios::binary);
    if (!in) return Json::object();
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Json::object();

    bool too_deep = false;
    // Returning false would drop the deep parts and leave the rest looking like a complete file;
    // the flag rejects the file as a whole.
    const Json::parser_callback_t depth_guard = [&](int depth, Json::parse_event_t, Json&) {
        if (depth > MAX_DEPTH) too_deep = true;
        return true;
    };
    // The reader rejects ill-formed UTF-8 inside strings as a parse error.
    Json cfg = Json::parse(text, depth_guard, /*allow_exceptions=*/false);
    if (too_deep || cfg.is_discarded() || !cfg.is_object()) return Json::object();

    // The migration changes only the returned map and keeps the old key. A map that already has
    // server_preset is left as it is.
    if (!cfg.contains("server_preset")) {
        const std::string legacy = config_text(cfg, "server");
        if (!legacy.empty()) {
            cfg["server_preset"] = CHOICE_CUSTOM;
            cfg["server_custom"] = legacy;
        }
    }
    return cfg;
}

void save_config(const Json& cfg) {
    std::error_code ec;
    std::filesystem::create_directories(app_data_dir(), ec);
    std::ofstream out(config_path(), std::ios::binary | std::ios::trunc);
    if (!out) return;
    // With replace, ill-formed UTF-8 is written as U+FFFD; the default handler would throw.
    out << cfg.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

std::string config_text(const Json& cfg, const char* key, const std::string& fallback) {
    const auto it = cfg.find(key);
    return it != cfg.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool config_bool(const Json& cfg, const char* key, bool fallback) {
    const auto it = cfg.find(key);
    return it != cfg.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::int64_t config_int(const Json& cfg, const char* key, std::int64_t fallback) {
    const auto it = cfg.find(key);
    if (it == cfg.end()) return fallback;
    if (it->is_number_integer()) {
        // Unsigned values count as integers too: 9223372036854775808 gives the fallback instead of
        // wrapping to a negative number.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return fallback;
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        // 3.0 gives 3 and 3.5 the fallback; NaN fails the equality and infinity the range test.
        const double v = it->get<double>();
        // Whole values only; 2^63 is the first double beyond int64.
        if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(v);
    }
    return fallback;
}

}  // namespace velanto
