/*
 * Turns a server address and a response body into what an update needs: the manifest's URL, a
 * checked JSON value, the entry for one platform key and the package's URL. parse_manifest_body
 * checks only size, encoding and syntax; validate_manifest then judges the fields. select_asset
 * and asset_url test the types they read again, so they do not lean on that earlier call. The
 * small checkers share one convention: a null pointer means the member is absent, which counts as
 * invalid. No state is kept between calls.
 */
#include "agent/updater/fetch/manifest.h"

#include <QByteArrayView>
#include <QString>
#include <QUrl>

#include <algorithm>
#include <limits>

#include "agent/net/jsonread.h"
#include "agent/system/platform.h"
#include "agent/text/text.h"
#include "agent/updater/fetch/machine.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace {

constexpr int SUPPORTED_SCHEMA = 1;
constexpr std::string_view MANIFEST_PATH = "/update/manifest.json";
constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Touches A to Z only, whatever the locale, so the bytes of UTF-8 characters pass through
// unchanged.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The pointer aims into the object passed in, so it holds only while that object lives unchanged.
// A member whose value is JSON null still gives a pointer; only an absent one gives nullptr.
const Json* member(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// How "不支持的清单 schema: {schema}" shows the value found.
std::string schema_text(const Json* value) {
    if (!value) return "缺失";
    // Quoted, so that the message tells the text '1' from the number 1.
    if (value->is_string()) return "'" + value->get<std::string>() + "'";
    return value_text(*value);
}

// CON, NUL, COM1, ... name a device in every Windows directory, also with an extension.
bool windows_device_name(std::string_view name) {
    // Only the part before the first dot counts: "NUL.tar.gz" gives "nul", and "con .txt" gives
    // "con ", whose blank is dropped next. Without a dot, find returns npos and substr takes the
    // whole name.
    std::string stem = lower_ascii(std::string(name.substr(0, name.find('.'))));
    while (stem.ends_with(' ')) stem.pop_back();
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"})
        if (stem == device) return true;
    // "com1" to "com9" and "lpt1" to "lpt9", also with a superscript digit.
    for (const char* prefix : {"com", "lpt"}) {
        if (!stem.starts_with(prefix)) continue;
        const std::string_view digit = std::string_view(stem).substr(3);
        // The range starts at 0, so "com0" is refused too, while "com10" leaves two characters and
        // passes.
        if (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') return true;
        // Each superscript digit takes two bytes in UTF-8, so the one-character test above cannot
        // match it.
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
        // Where char is signed, the bytes of non-ASCII characters are negative and would fall
        // under 0x20; without this cast every name with such a character would be refused.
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
    // Asked first because a value above the int64_t maximum must be compared as unsigned; read as
    // signed it could turn negative. Zero fails both branches, and so does a number written with a
    // fraction, such as 5.0.
    if (v->is_number_unsigned())
        return v->get<std::uint64_t>() > 0 &&
               v->get<std::uint64_t>() <=
                   static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return v->is_number_integer() && v->get<std::int64_t>() > 0;
}

}  // namespace

std::string manifest_url_for(const ServerAddress& server) {
    const std::string base = server.http_base();
    return base.empty() ? base : base + std::string(MANIFEST_PATH);
}

// Splits at the dots and reads each piece as a decimal number: "1.10" gives {1, 10}, and " 1.2 "
// is trimmed first. Leading zeros vanish, so "1.02" equals "1.2". A sign, a letter or an empty
// piece, as in "v1.2" or "1..2", makes the whole version absent.
std::optional<VersionTuple> ver_tuple(const Json& s) {
    if (!s.is_string()) return std::nullopt;
    std::string_view text = trim(s.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    VersionTuple out;
    // Ends only through a return. After "1." the rest is empty, so the next round finds an empty
    // piece and refuses it.
    while (true) {
        const auto dot = text.find('.');
        std::string_view piece = text.substr(0, dot);
        if (piece.empty() ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::uint64_t value = 0;
        for (char c : piece) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            // Tests before multiplying, since unsigned arithmetic would wrap silently. With value
            // 1844674407370955161 the digit 5 still fits and gives the 64-bit maximum; with the
            // digit 6 the limit drops to 1844674407370955160 and the version is refused.
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                return std::nullopt;
            value = value * 10 + digit;
        }
        out.push_back(value);
        if (dot == std::string_view::npos) return out;
        text.remove_prefix(dot + 1);
    }
}

// Each argument is replaced on its own, so a given plat without a machine is paired with the
// running system's machine. The machine name is compared in lower case: "win32" with "AMD64" gives
// "windows-x64". "linux" with "amd64" gives nothing, because the Linux branch takes only the two
// names it lists.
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
    // "amd64" and "x86_64" stay apart although they name the same architecture: the key is looked
    // up as text in the manifest, so merging them would miss the entry.
    if (arch_name == "amd64")
        arch = "x64";
    else if (arch_name == "x86_64")
        arch = "x86_64";
    else if (arch_name == "arm64" || arch_name == "aarch64")
        arch = "arm64";
    if (os_word.empty() || arch.empty()) return std::nullopt;
    return os_word + "-" + arch;
}

// The result refers to the argument, so a temporary passed in must not be used through it after
// the full expression. Entries for other platforms are checked as well: one bad entry refuses the
// whole manifest. The version need only be non-blank text; whether ver_tuple can read it is not
// asked here.
const Json& validate_manifest(const Json& m) {
    if (!m.is_object()) throw UpdateError("清单必须是 JSON 对象");
    const Json* schema = member(m, "schema");
    // is_number comes first because get<double> throws on a string. Comparing as double accepts 1
    // and 1.0 alike and refuses 1.5, which a conversion to int would cut down to 1.
    if (!schema || !schema->is_number() || schema->get<double>() != SUPPORTED_SCHEMA)
        throw UpdateError("不支持的清单 schema: " + schema_text(schema));
    const Json* version = member(m, "version");
    if (!version || !version->is_string() || trim(version->get_ref<const std::string&>()).empty())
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

// Returns a copy of the entry, so the result may outlive the manifest.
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
        // The prefix is matched in lower case only. Any other url, such as a relative one, is
        // passed over without an error and the asset name decides.
        if (text.starts_with("http://") || text.starts_with("https://")) return text;
    }
    const Json* name = member(asset, "asset");
    const QUrl reference(QString::fromStdString(
        name && name->is_string() ? name->get_ref<const std::string&>() : std::string()));
    // Resolving replaces the last path segment: "/update/manifest.json" with "app.zip" gives
    // "/update/app.zip" on the same host.
    return QUrl(QString::fromStdString(manifest_url)).resolved(reference).toString().toStdString();
}

Json parse_manifest_body(std::string_view body) {
    // Counts the byte-order mark too, since it is still in the body here. A body of exactly the
    // maximum passes.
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
    // A member of a local is not moved implicitly on return; without std::move the whole JSON tree
    // would be copied.
    return std::move(read.value);
}

}  // namespace velanto
