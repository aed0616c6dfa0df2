// The manifest's rules without the network: addresses, versions, platform keys, validation,
// the package's address and the decoding of a manifest body.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "agent/system/platform.h"
#include "agent/updater/fetch/machine.h"
#include "agent/updater/fetch/manifest.h"
#include "agent/updater/update_error.h"

using namespace velanto;

namespace {

// Exactly 64 lowercase hex digits, the form a valid digest takes here. The digest cases are
// derived from it by one edit each: a character dropped (63), one added (65), or the first
// replaced by "g", which is not a hex digit.
const std::string SHA_A(64, 'a');

// The message of the UpdateError that `fn` throws.
std::string update_error_of(const std::function<void()>& fn) {
    // Only UpdateError is caught. Any other exception type leaves this helper and fails the
    // running test, so a fault raised with the wrong type cannot pass as a refusal.
    try {
        fn();
    } catch (const UpdateError& e) {
        return e.what();
    }
    // This marker equals none of the expected messages, so a call that wrongly succeeds shows up
    // as a text mismatch instead of passing silently.
    return "(no UpdateError)";
}

// Every call parses a new document, so a test may alter its result without affecting other cases.
// The baseline also carries things validation must tolerate: a null "notes", an unknown "extra"
// key, an ftp "url" and an additional field in one entry. It has to stay valid, because the fault
// cases change it and expect to see only the fault they introduced. The raw string is broken
// around SHA_A to splice the digest in.
Json valid_manifest() {
    return Json::parse(R"({
        "schema": 1, "version": "1.2.0", "notes": null,
        "assets": {
            "windows-x64": {"asset": "velanto-1.2.0.exe", "sha256": ")" +
                       SHA_A + R"(", "size": 10},
            "macos-arm64": {"asset": "velanto-1.2.0.tar.gz", "sha256": ")" +
                       SHA_A + R"(", "size": 20,
                            "url": "ftp://elsewhere/x", "codesign_authority": "Developer ID"}
        },
        "extra": [1, 2]
    })");
}

TEST(ManifestUrl, ServerAddressToHttpBaseAndManifestUrl) {
    struct Case {
        std::optional<std::string_view> server;
        std::string base;
    } cases[] = {
        {std::nullopt, ""},
        {" \t\n", ""},
        {"wss://h:8765/ws", "https://h:8765"},
        {"wss://h/ws/", "https://h"},
        {"ws://h/ws/", "http://h"},
        {"h.example:8765", "https://h.example:8765"},
        {"https://h/", "https://h"},
        {"http://h//", "http://h"},
        {"https://h/api/ws", "https://h/api"},
        {"https://h/ws/ws", "https://h/ws"},
        {"https://h/ws//", "https://h"},
        {"  ws://h/ws \u3000", "http://h"},  // Unicode space trimmed too
        {"WSS://h/ws", "WSS://h"},           // schemes compare case-sensitively
        {"ftp://h/x", "ftp://h/x"},
    };
    for (const auto& c : cases) {
        const std::string label(c.server.value_or("(absent)"));
        // An absent address goes through the default constructor and a blank one through the text
        // constructor; both must end in an empty base.
        const ServerAddress address = c.server ? ServerAddress(*c.server) : ServerAddress();
        EXPECT_EQ(address.http_base(), c.base) << label;
        // An empty base must give an empty manifest address, not the bare path
        // "/update/manifest.json".
        EXPECT_EQ(manifest_url_for(address),
                  c.base.empty() ? "" : c.base + "/update/manifest.json")
            << label;
    }
    // A plain string is accepted in place of a ServerAddress and is normalised the same way: "/ws"
    // is dropped and the "/api" prefix is kept.
    EXPECT_EQ(manifest_url_for("https://h/api/ws"), "https://h/api/update/manifest.json");
}

TEST(ManifestVersion, ParsesReleaseVersionsAndOrdersThem) {
    // The largest 64-bit value, 18446744073709551615, is still a valid part; the row one above it
    // must be refused rather than wrap round to 0. Leading zeros do not count towards that limit,
    // as the 29-digit "1" row shows.
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        Json text;
        std::optional<VersionTuple> tuple;
    } cases[] = {
        {"1.1.1", VersionTuple{1, 1, 1}},
        {" 1.2 \n", VersionTuple{1, 2}},
        {"\u30001.2\u00a0", VersionTuple{1, 2}},
        {"1.01", VersionTuple{1, 1}},
        {"7", VersionTuple{7}},
        {"18446744073709551615", VersionTuple{MAX}},
        {"00000000000000000000000000001.0", VersionTuple{1, 0}},
        {"18446744073709551616", std::nullopt},  // beyond 64 bits: not a release version
        {"0.0.0.dev", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2-beta", std::nullopt},
        {"1.2.3-rc1", std::nullopt},
        {"v1.2", std::nullopt},
        {".1", std::nullopt},
        {"1.", std::nullopt},
        {"1. 2", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\u0661.2", std::nullopt},  // only ASCII digits
        {1.2, std::nullopt},
        {nullptr, std::nullopt},
    };
    // The input is a Json value, not a string, so that wrong types can be tried: the number 1.2
    // and null yield no version instead of being converted to text.
    for (const auto& c : cases) EXPECT_EQ(ver_tuple(c.text), c.tuple) << c.text.dump();

    // Dereferences without checking, so pass only strings that parse; an empty optional here would
    // be undefined behaviour.
    auto v = [](const char* s) { return *ver_tuple(s); };
    // Parts compare left to right and a shorter tuple that is a prefix of the longer one sorts
    // first. {1, 1} is therefore older than {1, 1, 0}: missing parts are not filled with zeros.
    EXPECT_LT(v("1.1"), v("1.1.0"));
    // Parts compare as numbers, 9 < 10; compared as text, "1.10" would sort before "1.9".
    EXPECT_LT(v("1.9"), v("1.10"));
    EXPECT_LT(v("1.1.1"), v("1.2"));
    EXPECT_EQ(v("1.01"), v("1.1"));
}

TEST(ManifestPlatform, KeyFromSystemAndMachine) {
    // The machine names accepted depend on the system. "AMD64" becomes x64 on win32 but has no key
    // on linux, and "arm64" has a key on win32 and darwin while linux takes only "aarch64". Names
    // are not merged across spellings: win32 with "x86_64" gives windows-x86_64, not windows-x64.
    // The system name itself is case-sensitive, so "Win32" has no key.
    struct Case {
        std::string plat, machine;
        std::optional<std::string> key;
    } cases[] = {
        {"win32", "AMD64", "windows-x64"},     {"win32", "ARM64", "windows-arm64"},
        {"win32", "x86_64", "windows-x86_64"}, {"darwin", "x86_64", "macos-x86_64"},
        {"darwin", "arm64", "macos-arm64"},    {"darwin", "AArch64", "macos-arm64"},
        {"linux", "x86_64", "linux-x86_64"},   {"linux", "aarch64", "linux-arm64"},
        {"linux", "AMD64", std::nullopt},      {"linux", "arm64", std::nullopt},
        {"linux", "armv7l", std::nullopt},     {"freebsd", "amd64", std::nullopt},
        {"Win32", "AMD64", std::nullopt},
        {"win32", "x86", std::nullopt},        {"darwin", "i386", std::nullopt},
        {"darwin", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform_key(c.plat, c.machine), c.key) << c.plat << " " << c.machine;

    // Absent arguments are the running system's.
    override_platform_id("darwin");
    // The expected side is computed from the machine running the test, so this holds on any host,
    // even one for which both sides are empty.
    EXPECT_EQ(platform_key(), platform_key("darwin", os_machine_name()));
    EXPECT_EQ(platform_key(std::nullopt, "arm64"), "macos-arm64");
    override_platform_id("linux");
    // The same machine name gave a key under the darwin override just above, so this shows that an
    // omitted system is read afresh on each call.
    EXPECT_EQ(platform_key(std::nullopt, "arm64"), std::nullopt);
    EXPECT_EQ(platform_key(std::nullopt, "aarch64"), "linux-arm64");
    // The override outlives the calls above, so it must be cleared or later tests in this process
    // would still see linux. A failed EXPECT does not leave the test, so this line is reached even
    // then.
    override_platform_id(std::nullopt);
    EXPECT_FALSE(os_machine_name().empty());
}

TEST(ManifestValidation, ReportsTheFirstFaultInOrder) {
    // 6 + 58 = 64 characters, all hex digits, so length and alphabet are right and only the upper
    // case can be the reason for refusal.
    const std::string upper = "ABCDEF" + std::string(58, '0');
    // Applies one change to a fresh valid manifest, which ties the reported message to that change
    // alone.
    auto with = [](const std::function<void(Json&)>& change) {
        Json m = valid_manifest();
        change(m);
        return m;
    };
    // Alters only the windows-x64 entry and leaves the macOS one valid, so the message must name
    // windows-x64.
    auto asset = [](Json& m, const char* field, Json value) {
        m["assets"]["windows-x64"][field] = std::move(value);
    };
    // Messages are compared in full, so their wording is part of the contract: a missing schema
    // reads differently from a null one, and a string schema is shown in quotes. The name
    // containing a NUL is built with an explicit length of 3, since the literal would otherwise
    // end after "a". The largest size tried, 1 << 63, is one more than a signed 64-bit integer can
    // hold.
    struct Case {
        Json manifest;
        std::string message;
    } cases[] = {
        {Json::array(), "清单必须是 JSON 对象"},
        {Json("x"), "清单必须是 JSON 对象"},
        {with([](Json& m) { m.erase("schema"); }), "不支持的清单 schema: 缺失"},
        {with([](Json& m) { m["schema"] = nullptr; }), "不支持的清单 schema: null"},
        {with([](Json& m) { m["schema"] = 2; }), "不支持的清单 schema: 2"},
        {with([](Json& m) { m["schema"] = 1.5; }), "不支持的清单 schema: 1.5"},
        {with([](Json& m) { m["schema"] = "1"; }), "不支持的清单 schema: '1'"},
        {with([](Json& m) { m["schema"] = true; }), "不支持的清单 schema: true"},
        // schema is tested before version
        {with([](Json& m) {
             m["schema"] = 0;
             m.erase("version");
         }),
         "不支持的清单 schema: 0"},
        {with([](Json& m) { m.erase("version"); }), "清单缺少 version"},
        {with([](Json& m) { m["version"] = 120; }), "清单缺少 version"},
        {with([](Json& m) { m["version"] = " \t\u3000"; }), "清单缺少 version"},
        {with([](Json& m) { m.erase("assets"); }), "清单缺少 assets"},
        {with([](Json& m) { m["assets"] = Json::object(); }), "清单缺少 assets"},
        {with([](Json& m) { m["assets"] = Json::array({1}); }), "清单缺少 assets"},
        {with([](Json& m) { m["assets"]["linux-x64"] = "x"; }), "资产 linux-x64 不是对象"},
        {with([&](Json& m) { asset(m, "asset", ".."); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "."); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", ""); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "a/b.exe"); }),
         "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "a\\b.exe"); }),
         "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", std::string("a\0b", 3)); }),
         "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", 7); }), "资产 windows-x64 的 asset 文件名非法"},
        // Names that Windows reads as another drive, a stream, a device or another file.
        {with([&](Json& m) { asset(m, "asset", "D:show.mp4"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "pkg.exe:stream"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "pkg\x01.exe"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "pkg\x7f.exe"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "pkg.exe."); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "pkg.exe "); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "CON"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "nul.exe"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "Com1.tar.gz"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "lpt9 .exe"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "COM\xC2\xB9.exe"); }), "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "asset", "AUX"); }), "资产 windows-x64 的 asset 文件名非法"},
        // a bad name is reported before a bad digest of the same entry
        {with([&](Json& m) {
             asset(m, "asset", "..");
             asset(m, "sha256", "x");
         }),
         "资产 windows-x64 的 asset 文件名非法"},
        {with([&](Json& m) { asset(m, "sha256", upper); }), "资产 windows-x64 的 sha256 非法"},
        {with([&](Json& m) { asset(m, "sha256", SHA_A.substr(1)); }),
         "资产 windows-x64 的 sha256 非法"},
        {with([&](Json& m) { asset(m, "sha256", SHA_A + "a"); }),
         "资产 windows-x64 的 sha256 非法"},
        {with([&](Json& m) { asset(m, "sha256", "g" + SHA_A.substr(1)); }),
         "资产 windows-x64 的 sha256 非法"},
        {with([&](Json& m) { asset(m, "size", 0); }), "资产 windows-x64 的 size 非法"},
        {with([&](Json& m) { asset(m, "size", -1); }), "资产 windows-x64 的 size 非法"},
        {with([&](Json& m) { asset(m, "size", 1.5); }), "资产 windows-x64 的 size 非法"},
        {with([&](Json& m) { asset(m, "size", "10"); }), "资产 windows-x64 的 size 非法"},
        {with([&](Json& m) { asset(m, "size", nullptr); }), "资产 windows-x64 的 size 非法"},
        {with([&](Json& m) { asset(m, "size", std::uint64_t{1} << 63); }),
         "资产 windows-x64 的 size 非法"},
        {with([&](Json& m) { m["assets"]["windows-x64"].erase("size"); }),
         "资产 windows-x64 的 size 非法"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_error_of([&] { validate_manifest(c.manifest); }), c.message)
            << c.manifest.dump();
}

TEST(ManifestValidation, EveryEntryCountsInDocumentOrder) {
    // The entry for another platform spoils the whole manifest; of two bad entries the one
    // written first is named, whatever the keys' alphabetical order.
    const Json other_platform_upper = Json::parse(R"({"schema": 1, "version": "2.0", "assets": {
        "macos-arm64": {"asset": "a.tar.gz", "sha256": ")" +
                                                  SHA_A + R"(", "size": 1},
        "windows-x64": {"asset": "a.exe", "sha256": ")" +
                                                  std::string(64, 'A') + R"(", "size": 1}}})");
    EXPECT_EQ(update_error_of([&] { validate_manifest(other_platform_upper); }),
              "资产 windows-x64 的 sha256 非法");

    // A size of 1e3 is refused although its value is whole, because it is written as a
    // floating-point number, whereas schema 1.0 passes. Both entries are bad, so a Json type that
    // sorted its keys would reach "aa-second" first and break this expectation.
    const Json two_bad = Json::parse(R"({"schema": 1.0, "version": "2.0", "assets": {
        "zz-first": {"asset": "a", "sha256": ")" +
                                     SHA_A + R"(", "size": 1e3},
        "aa-second": "not an object"}})");
    EXPECT_EQ(update_error_of([&] { validate_manifest(two_bad); }), "资产 zz-first 的 size 非法");
}

TEST(ManifestValidation, ValidManifestIsReturnedItselfUnchanged) {
    const Json m = valid_manifest();
    const Json before = m;
    // Compares addresses: the result is a reference to the caller's own object, not a copy, so it
    // lives only as long as the argument does.
    EXPECT_EQ(&validate_manifest(m), &m);
    EXPECT_EQ(m, before);
    Json float_schema = valid_manifest();
    // Schema is compared by value, so 1.0 counts as 1, while 1.5 is refused in the fault table.
    float_schema["schema"] = 1.0;
    EXPECT_NO_THROW(validate_manifest(float_schema));
}

TEST(ManifestValidation, NamesThatOnlyResembleADeviceOrADriveAreFine) {
    // Near misses of refused names. A device name must be the whole part before the first dot, so
    // "console" and "nullable" pass; COM and LPT need exactly one digit, so "COM10" and "lpt"
    // pass. A leading dot is fine, unlike a trailing one, and so are non-ASCII letters.
    for (const char* name : {"console.exe", "COM10.exe", "nullable.tar.gz", "lpt.exe", "pkg.tar.gz", ".hidden",
                             "弦汐-1.2.0.exe"}) {
        Json m = valid_manifest();
        m["assets"]["windows-x64"]["asset"] = name;
        EXPECT_NO_THROW(validate_manifest(m)) << name;
    }
}

TEST(ManifestAsset, SelectsObjectEntriesOnly) {
    Json m = valid_manifest();
    // Validation would refuse this manifest, yet selection must cope with it by itself: an entry
    // of the wrong type counts as no entry.
    m["assets"]["linux-x64"] = "not an object";
    EXPECT_EQ(select_asset(m, "windows-x64"), m["assets"]["windows-x64"]);
    EXPECT_EQ(select_asset(m, "macos-x86_64"), std::nullopt);
    EXPECT_EQ(select_asset(m, "linux-x64"), std::nullopt);
    // Missing assets, assets of the wrong type and a manifest that is not an object all give an
    // empty result rather than an exception.
    EXPECT_EQ(select_asset(Json::object(), "windows-x64"), std::nullopt);
    EXPECT_EQ(select_asset(Json{{"assets", 5}}, "windows-x64"), std::nullopt);
    EXPECT_EQ(select_asset(Json::array(), "windows-x64"), std::nullopt);
}

TEST(ManifestAsset, PackageUrlIsTheAssetsOwnOrBesideTheManifest) {
    const std::string at = "https://h:1/update/manifest.json";
    struct Case {
        Json asset;
        std::string manifest_url;
        std::string url;
    } cases[] = {
        {{{"asset", "a.exe"}, {"url", "https://cdn.example/x/a.exe?sig=1"}},
         at,
         "https://cdn.example/x/a.exe?sig=1"},
        {{{"asset", "a.exe"}, {"url", "http://cdn.example/a.exe"}}, at, "http://cdn.example/a.exe"},
        {{{"asset", "a.exe"}, {"url", "ftp://cdn.example/a.exe"}}, at, "https://h:1/update/a.exe"},
        {{{"asset", "a.exe"}, {"url", "HTTPS://cdn.example/a.exe"}},
         at,
         "https://h:1/update/a.exe"},
        {{{"asset", "a.exe"}, {"url", 5}}, at, "https://h:1/update/a.exe"},
        {{{"asset", "Velanto 1.2 (中).exe"}}, at, "https://h:1/update/Velanto 1.2 (中).exe"},
        {{{"asset", "a.exe"}},
         "https://h/api/update/manifest.json?x=1#top",
         "https://h/api/update/a.exe"},
        {{{"asset", "a.exe"}},
         "https://h/a/./b/../update/manifest.json",
         "https://h/a/update/a.exe"},
        {{{"asset", "a.exe"}}, "https://h", "https://h/a.exe"},
        {{{"asset", "a.exe"}}, "https://h/update/", "https://h/update/a.exe"},
        {{{"asset", "a.exe?v=2"}}, at, "https://h:1/update/a.exe?v=2"},
        {{{"asset", "?v=2"}}, at + "?old", "https://h:1/update/manifest.json?v=2"},
        {{{"asset", "#part"}}, at + "?q#old", "https://h:1/update/manifest.json?q#part"},
        {{{"asset", "c:pkg"}}, at, "c:pkg"},  // a scheme makes it an absolute reference
    };
    // The manifest passed is the same in every case and its asset names appear in no expected
    // address, so the result must come from the entry given as the second argument.
    for (const auto& c : cases)
        EXPECT_EQ(asset_url(valid_manifest(), c.asset, c.manifest_url), c.url)
            << c.asset.dump() << " " << c.manifest_url;
}

TEST(ManifestBody, DecodesUtf8JsonOfAnyTypeAndRefusesTheRest) {
    // Decoding accepts an array at the top level; requiring an object is left to
    // validate_manifest.
    EXPECT_EQ(parse_manifest_body("[1, \"\xE4\xB8\xAD\"]"), Json::parse("[1, \"\xE4\xB8\xAD\"]"));
    // One leading byte order mark is skipped; the first refused case below shows that a second one
    // is an error.
    EXPECT_EQ(parse_manifest_body("\xEF\xBB\xBF{\"a\": 1}"), (Json{{"a", 1}}));

    const std::string prefix = "清单不是合法 JSON: ";
    // These faults have fixed wording. The last body nests 65 arrays, one level beyond the limit
    // of 64 named in its message.
    struct Case {
        std::string body;
        std::string message;
    } cases[] = {
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", prefix + "开头有多余的字节顺序标记"},
        {"{\"a\": \"\xFF\"}", prefix + "不是有效的 UTF-8 文本"},
        {"{\"a\": \"\xED\xA0\x80\"}", prefix + "不是有效的 UTF-8 文本"},  // an encoded surrogate
        {"{\"a\": \"\xC0\xAF\"}", prefix + "不是有效的 UTF-8 文本"},      // overlong
        {std::string(65, '[') + std::string(65, ']'), prefix + "JSON 嵌套超过 64 层"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update_error_of([&] { parse_manifest_body(c.body); }), c.message);
    // Empty, truncated, trailing text, a lone byte order mark and NaN, which is not JSON.
    for (const std::string body : {"", "{", "{\"a\": 1} x", "\xEF\xBB\xBF", "NaN"}) {
        const std::string message = update_error_of([&] { parse_manifest_body(body); });
        // The detail after the prefix is left open here, but it must not be empty. The prefix
        // check also fails if nothing was thrown.
        EXPECT_TRUE(message.starts_with(prefix) && message.size() > prefix.size())
            << body << ": " << message;
    }
}

}  // namespace
