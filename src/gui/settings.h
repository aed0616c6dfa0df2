#pragma once
// The settings file agent_config.json in the application data directory: one JSON object whose
// keys keep their order, unknown keys included. The room password never enters it.

#include <cstdint>
#include <filesystem>
#include <string>

#include "agent/timeutil.h"

namespace velanto {

std::filesystem::path config_path();

// The stored map; empty when the file is missing, unreadable, not UTF-8, not JSON or not an
// object. Migrates the legacy `server` key. Never throws.
Json load_config();

// Writes the whole map in place, indented by 2, Chinese as is. Errors are ignored.
void save_config(const Json& cfg);

// Typed reads of a hand-editable map: a value of the wrong type counts as absent.
std::string config_text(const Json& cfg, const char* key, const std::string& fallback = {});
bool config_bool(const Json& cfg, const char* key, bool fallback = false);
std::int64_t config_int(const Json& cfg, const char* key, std::int64_t fallback = 0);

}  // namespace velanto
