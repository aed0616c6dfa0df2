#include "agent/updater/fetch/manifest.h"

#include <QByteArrayView>

#include <algorithm>
#include <array>
#include <limits>

#include "agent/net/jsonread.h"
#include "agent/system/platform.h"
#include "agent/updater/fetch/machine.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

constexpr int SUPPORTED_SCHEMA = 1;
constexpr std::string_view MANIFEST_PATH = "/update/manifest.json";
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// White space as the trimming of versions and server addresses understands it: ASCII blanks,
// the separators 0x1C-0x1F and the Unicode spaces (no-break, ideographic, ...).
constexpr std::array<std::string_view, 19> WIDE_SPACES = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1C' && c <= '\x1F');
}

// Bytes of the white-space character that `s` starts (front) or ends (back) with; 0 for none.
std::size_t space_len(std::string_view s, bool front) {
    if (s.empty()) return 0;
    if (ascii_space(front ? s.front() : s.back())) return 1;
    auto matches = [&](std::string_view w) { return front ? s.starts_with(w) : s.ends_with(w); };
    for (auto w : WIDE_SPACES)
        if (matches(w)) return w.size();
    return 0;
}

std::string_view strip(std::string_view s) {
    while (std::size_t n = space_len(s, true)) s.remove_prefix(n);
    while (std::size_t n = space_len(s, false)) s.remove_suffix(n);
    return s;
}

std::string_view rstrip_slashes(std::string_view s) {
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// How "不支持的清单 schema: {schema}" shows the value found.
std::string schema_text(const Json* value) {
    if (!value) return "缺失";
    if (value->is_string()) return "'" + value->get<std::string>() + "'";
    return value_text(*value);
}

// CON, NUL, COM1, ... name a device in every Windows directory, also with an extension.
bool windows_device_name(std::string_view name) {
    std::string stem = lower_ascii(std::string(name.substr(0, name.find('.'))));
    while (stem.ends_with(' ')) stem.pop_back();
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == device) return true;
    // "com1" to "com9" and "lpt1" to "lpt9", also with a superscript digit.
    for (const char* prefix : {"com", "lpt"}) {
        if (!stem.starts_with(prefix)) continue;
        const std::string_view digit = std::string_view(stem).substr(3);
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return true;
    }
    return false;
}

// One plain file name on every system: no separator, no drive or stream (":"), no control
// character (a NUL would cut the name short), no trailing dot or blank (Windows drops them and
// names another file), no device.
bool valid_asset_name(const Json* v) {
    if (!v || !v->is_string()) return false;
    const auto& name = v->get_ref<const std::string&>();
    if (name.empty() || name == "." || name == ".." || name.ends_with('.') || name.ends_with(' '))
        return false;
    const bool odd_character = std::any_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F || c == '/' || c == '\\' || c == ':';
    });
    return !odd_character && !windows_device_name(name);
}

bool valid_sha256(const Json* v) {
    if (!v || !v->is_string()) return false;
    const auto& hex = v->get_ref<const std::string&>();
    return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// A positive integer that a file size can hold.
bool valid_size(const Json* v) {
    if (!v) return false;
    if (v->is_number_unsigned())
        return v->get<std::uint64_t>() > 0 &&
               v->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v->is_number_integer() && v->get<std::int64_t>() > 0;
}

bool starts_uri_scheme(std::string_view ref) {
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    const auto colon = ref.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(ref[0])) return false;
    return std::all_of(
        ref.begin() + 1, ref.begin() + static_cast<std::ptrdiff_t>(colon), [&](char c) {
            return alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        });
}

// The dot segments of a merged path taken out ("/a/../b" -> "/b").
std::string remove_dot_segments(std::string_view path) {
    std::vector<std::string_view> out;  // out[0] is "" for an absolute path: the root stays
    bool ends_as_dir = false;
    for (std::size_t at = 0;;) {
        const auto slash = path.find('/', at);
        const std::string_view seg =
            path.substr(at, slash == std::string_view::npos ? slash : slash - at);
        ends_as_dir = seg == "." || seg == "..";
        if (seg == "..") {
            if (out.size() > 1) out.pop_back();
        } else if (seg != ".") {
            out.push_back(seg);
        }
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    if (ends_as_dir) out.push_back({});
    std::string joined;
    for (std::size_t i = 0; i < out.size(); ++i) (joined += i ? "/" : "") += out[i];
    return joined;
}

// RFC 3986 resolution of a reference without any "/" against `base`.
std::string resolve_name(std::string_view base, std::string_view name) {
    if (starts_uri_scheme(name)) return std::string(name);
    base = base.substr(0, base.find('#'));
    std::string_view query;
    if (const auto q = base.find('?'); q != std::string_view::npos) {
        query = base.substr(q);
        base = base.substr(0, q);
    }
    // scheme://authority, then the path
    std::size_t path_at = 0;
    bool has_authority = false;
    if (const auto sep = base.find("://");
        sep != std::string_view::npos && starts_uri_scheme(base.substr(0, sep + 1))) {
        has_authority = true;
        path_at = base.find('/', sep + 3);
        if (path_at == std::string_view::npos) path_at = base.size();
    } else if (const auto colon = base.find(':');
               colon != std::string_view::npos && starts_uri_scheme(base)) {
        path_at = colon + 1;
    }
    const std::string_view prefix = base.substr(0, path_at);
    const std::string_view path = base.substr(path_at);
    if (name.starts_with('?')) return std::string(prefix) + std::string(path) + std::string(name);
    if (name.starts_with('#'))
        return std::string(prefix) + std::string(path) + std::string(query) + std::string(name);
    std::string merged;
    if (has_authority && path.empty()) {
        merged = "/" + std::string(name);
    } else {
        const auto slash = path.rfind('/');
        merged = (slash == std::string_view::npos ? std::string()
                                                  : std::string(path.substr(0, slash + 1))) +
                 std::string(name);
    }
    return std::string(prefix) + remove_dot_segments(merged);
}

}  // namespace

std::string http_base(std::optional<std::string_view> server_str) {
    const std::string_view trimmed = strip(server_str.value_or(""));
    if (trimmed.empty()) return {};
    std::string s(trimmed);
    if (s.starts_with("wss://"))
        s = "https://" + s.substr(6);
    else if (s.starts_with("ws://"))
        s = "http://" + s.substr(5);
    else if (s.find("://") == std::string::npos)
        s = "https://" + s;
    std::string_view base = rstrip_slashes(s);
    if (base.ends_with("/ws")) base.remove_suffix(3);
    return std::string(rstrip_slashes(base));
}

std::string manifest_url_for(std::optional<std::string_view> server_str) {
    const std::string base = http_base(server_str);
    return base.empty() ? base : base + std::string(MANIFEST_PATH);
}

std::optional<VersionTuple> ver_tuple(const Json& s) {
    if (!s.is_string()) return std::nullopt;
    std::string_view text = strip(s.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    VersionTuple out;
    while (true) {
        const auto dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        if (piece.empty() ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : piece) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
        out.push_back(value);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

std::optional<std::string> platform_key(std::optional<std::string> plat,
                                        std::optional<std::string> machine) {
    const std::string os = plat ? *plat : platform_id();
    const std::string arch_name = lower_ascii(machine ? *machine : os_machine_name());
    std::string os_word, arch;
    if (os == "win32")
        os_word = "windows";
    else if (os == "darwin")
        os_word = "macos";
    else if (os == "linux" && (arch_name == "x86_64" || arch_name == "aarch64"))
        os_word = "linux";  // the names the Linux kernel gives its 64-bit x86 and ARM machines
    if (arch_name == "amd64")
        arch = "x64";
    else if (arch_name == "x86_64")
        arch = "x86_64";
    else if (arch_name == "arm64" || arch_name == "aarch64")
        arch = "arm64";
    if (os_word.empty() || arch.empty()) return std::nullopt;
    return os_word + "-" + arch;
}

const Json& validate_manifest(const Json& m) {
    if (!m.is_object()) throw UpdateError("清单必须是 JSON 对象");
    const Json* schema = member(m, "schema");
    if (!schema || !schema->is_number() || schema->get<double>() != SUPPORTED_SCHEMA)
        throw UpdateError("不支持的清单 schema: " + schema_text(schema));
    const Json* version = member(m, "version");
    if (!version || !version->is_string() || strip(version->get_ref<const std::string&>()).empty())
        throw UpdateError("清单缺少 version");
    const Json* assets = member(m, "assets");
    if (!assets || !assets->is_object() || assets->empty()) throw UpdateError("清单缺少 assets");
    for (const auto& [key, entry] : assets->items()) {
        if (!entry.is_object()) throw UpdateError("资产 " + key + " 不是对象");
        if (!valid_asset_name(member(entry, "asset")))
            throw UpdateError("资产 " + key + " 的 asset 文件名非法");
        if (!valid_sha256(member(entry, "sha256")))
            throw UpdateError("资产 " + key + " 的 sha256 非法");
        if (!valid_size(member(entry, "size"))) throw UpdateError("资产 " + key + " 的 size 非法");
    }
    return m;
}

std::optional<Json> select_asset(const Json& manifest, std::string_view key) {
    if (!manifest.is_object()) return std::nullopt;
    const Json* assets = member(manifest, "assets");
    if (!assets || !assets->is_object()) return std::nullopt;
    const auto it = assets->find(std::string(key));
    if (it == assets->end() || !it->is_object()) return std::nullopt;
    return *it;
}

std::string asset_url(const Json& /*manifest*/, const Json& asset,
                      const std::string& manifest_url) {
    if (const Json* url = member(asset, "url"); url && url->is_string()) {
        const auto& text = url->get_ref<const std::string&>();
        if (text.starts_with("http://") || text.starts_with("https://")) return text;
    }
    const Json* name = member(asset, "asset");
    return resolve_name(manifest_url,
                        name && name->is_string() ? name->get_ref<const std::string&>() : "");
}

Json parse_manifest_body(std::string_view body) {
    if (static_cast<std::int64_t>(body.size()) > MAX_MANIFEST_BYTES)
        throw UpdateError("清单体积超过上限");
    if (body.starts_with(BOM)) body.remove_prefix(BOM.size());
    const std::string prefix = "清单不是合法 JSON: ";
    if (!QByteArrayView(body.data(), static_cast<qsizetype>(body.size())).isValidUtf8())
        throw UpdateError(prefix + "不是有效的 UTF-8 文本");
    // The JSON reader would skip a second mark silently; only one belongs to the encoding.
    if (body.starts_with(BOM)) throw UpdateError(prefix + "开头有多余的字节顺序标记");
    JsonRead read = read_json(body);
    if (!read.ok()) throw UpdateError(prefix + read.error);
    return std::move(read.value);
}

}  // namespace velanto
