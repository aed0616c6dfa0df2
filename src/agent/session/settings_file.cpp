#include "agent/session/settings_file.h"

#include <QString>

#include <cmath>
#include <fstream>
#include <optional>
#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/files/durable_file.h"
#include "agent/log/logsetup.h"
#include "agent/text/text.h"
#include "agent/session/server_presets.h"

namespace velanto {

namespace {

constexpr char CONFIG_FILE_NAME[] = "agent_config.json";
// A parse error quotes the text it read, which may be long or cut inside a character.
constexpr std::size_t MAX_REASON_CHARS = 300;

detail::SettingsWriter settings_writer = detail::write_settings_file;

std::filesystem::path with_suffix(std::filesystem::path path, const char* suffix) {
    path += suffix;
    return path;
}

// The file's bytes; absent when it cannot be opened or read (a directory reads with an error).
std::optional<std::string> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char chunk[16384];
    // istream::read turns the buffer's read errors into badbit instead of throwing.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0)
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    return text;
}

std::string log_safe(const std::string& text) {
    return utf8_prefix(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toStdString(),
                       MAX_REASON_CHARS);
}

// Moves a file that cannot be read out of the way of the next save.
void keep_aside(const std::filesystem::path& path, const std::string& reason) {
    const auto bad = with_suffix(path, ".bad");
    std::error_code ec;
    std::filesystem::rename(path, bad, ec);  // replaces an older .bad
    if (ec)
        log_warning("设置文件无法读取，也未能另存为 " + path_text(bad) + "（" + ec.message() +
                    "）：" + log_safe(reason));
    else
        log_warning("设置文件无法读取，已另存为 " + path_text(bad) + "：" + log_safe(reason));
}

}  // namespace

std::filesystem::path config_path() { return app_data_dir() / CONFIG_FILE_NAME; }

JsonRead parse_config(std::string_view text) {
    JsonRead read = read_json(text);
    if (!read.ok()) return read;
    if (!read.value.is_object()) {
        read.status = JsonRead::Status::Invalid;
        read.value = Json(Json::value_t::discarded);
        read.error = "内容不是 JSON 对象";
        return read;
    }
    Json& cfg = read.value;
    if (!cfg.contains("server_preset")) {
        const std::string legacy = config_text(cfg, "server");
        if (!legacy.empty()) {
            cfg["server_preset"] = CHOICE_CUSTOM;
            cfg["server_custom"] = legacy;
        }
    }
    return read;
}

Json load_config() {
    const auto path = config_path();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return Json::object();

    std::string reason = "无法读取文件";
    if (const auto text = read_bytes(path)) {
        JsonRead read = parse_config(*text);
        if (read.ok()) return std::move(read.value);
        reason = std::move(read.error);
    }
    keep_aside(path, reason);
    return Json::object();
}

void save_config(const Json& cfg) {
    const auto path = config_path();
    const auto tmp = with_suffix(path, ".tmp");
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (!settings_writer(tmp, cfg.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace))) {
        std::filesystem::remove(tmp, ec);
        log_warning("设置文件保存失败，原文件未改动：无法写入 " + path_text(tmp));
        return;
    }
    // Replaces the old file in one step, on Windows too.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        log_warning("设置文件保存失败，原文件未改动：无法替换 " + path_text(path) + "（" +
                    ec.message() + "）");
        std::filesystem::remove(tmp, ec);
    }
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
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX) return fallback;
        return it->get<std::int64_t>();
    }
    if (it->is_number_float()) {
        const double v = it->get<double>();
        // Whole values only; 2^63 is the first double beyond int64.
        if (std::trunc(v) == v && std::fabs(v) < 9.2e18) return static_cast<std::int64_t>(v);
    }
    return fallback;
}

namespace detail {

bool write_settings_file(const std::filesystem::path& path, std::string_view bytes) {
    // A fresh file that follows no link planted at the temporary name.
    return velanto::detail::write_synced(path, bytes).empty();
}

void set_settings_writer_for_test(SettingsWriter writer) {
    settings_writer = writer ? writer : write_settings_file;
}

}  // namespace detail

}  // namespace velanto
