#pragma once
// The settings file agent_config.json in the application data directory: one JSON object whose
// keys keep their order, unknown keys included. The room password never enters it.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "agent/json/json.h"
#include "agent/net/jsonread.h"

namespace velanto {

std::filesystem::path config_path();

// The map a settings file's text holds, the legacy `server` key migrated. Invalid or TooDeep,
// with the reason, unless the text is one JSON object of well-formed UTF-8. Any thread.
JsonRead parse_config(std::string_view text);

// The stored map; empty when the file is missing. A file that exists but cannot be read as
// settings is moved aside to agent_config.json.bad (replacing an older one) with a warning
// line, so that no later save overwrites it. Never throws.
Json load_config();

// Writes the whole map, indented by 2, Chinese as is, to agent_config.json.tmp and renames that
// over the file, so a crash or a full disk leaves either the old file or the new one. A failed
// save leaves the old file untouched and logs a warning.
void save_config(const Json& cfg);

// Typed reads of a hand-editable map: a value of the wrong type counts as absent.
std::string config_text(const Json& cfg, const char* key, const std::string& fallback = {});
bool config_bool(const Json& cfg, const char* key, bool fallback = false);
std::int64_t config_int(const Json& cfg, const char* key, std::int64_t fallback = 0);

namespace detail {
// Creates or truncates `path` and puts `bytes` into it; false unless all of them reached the
// file. save_config writes its temporary file through the writer set here; tests set one that
// fails like a full disk. Null restores the real one.
using SettingsWriter = bool (*)(const std::filesystem::path& path, std::string_view bytes);
bool write_settings_file(const std::filesystem::path& path, std::string_view bytes);
void set_settings_writer_for_test(SettingsWriter writer);
}  // namespace detail

}  // namespace velanto
