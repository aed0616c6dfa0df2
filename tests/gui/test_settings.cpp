// The settings file: order, unknown keys, the legacy migration, bad files, Chinese as is.
#include "gui_fixture.h"

#include "gui/settings.h"

using namespace velanto;
using namespace velanto::fixture;

// Whatever the file holds, load_config() returns an empty object and throws nothing, so callers
// can read keys from the result without checking it first.
TEST(Settings, BadFilesGiveAnEmptyMap) {
    AppHome home;
    EXPECT_EQ(load_config(), Json::object()) << "missing file";
    // Broken syntax, valid JSON that is no object, an empty file, an object spoilt only by invalid
    // UTF-8, and 200 nested arrays.
    for (const std::string& text : std::vector<std::string>{"{not json", "[1, 2]", "42", "\"text\"", "", "{\"room\": \"\xff\xfe\"}",
                                   std::string(200, '[') + std::string(200, ']')}) {
        home.write_config(text);
        EXPECT_EQ(load_config(), Json::object()) << text;
    }
}

TEST(Settings, SavesKeysInOrderUnknownKeysKeptChineseUnescapedNoFinalNewline) {
    AppHome home;
    home.write_config(R"({"zeta": [1, {"x": null}], "nickname": "旧", "room": "AB12CD"})");
    Json cfg = load_config();
    // Replacing a value keeps its key's place, so nickname stays ahead of room, while the new key
    // topmost goes to the end.
    cfg["nickname"] = "舞台左";
    cfg["topmost"] = true;
    save_config(cfg);
    EXPECT_EQ(home.read_config(),
              "{\n  \"zeta\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n"
              "  \"nickname\": \"舞台左\",\n  \"room\": \"AB12CD\",\n  \"topmost\": true\n}");
    EXPECT_EQ(load_config(), cfg);
}

TEST(Settings, MigratesTheLegacyServerKeyOnlyWhenNoPresetIsStored) {
    AppHome home;
    struct Case {
        const char* file;
        Json expected;
    };
    // A non-empty text under server moves to server_custom and sets the preset, while server
    // itself stays. In the second case "old" is overwritten in its place and the preset is
    // appended. A stored preset, an empty text or a number leaves the file's content as it was.
    const Case cases[] = {
        {R"({"server": "http://10.0.0.5:9000", "room": "X"})",
         Json::parse(R"({"server": "http://10.0.0.5:9000", "room": "X", "server_preset": "自定义",
                         "server_custom": "http://10.0.0.5:9000"})")},
        {R"({"server_custom": "old", "server": "http://a"})",
         Json::parse(R"({"server_custom": "http://a", "server": "http://a", "server_preset": "自定义"})")},
        {R"({"server_preset": "线路1（默认）", "server": "http://a"})",
         Json::parse(R"({"server_preset": "线路1（默认）", "server": "http://a"})")},
        {R"({"server": ""})", Json::parse(R"({"server": ""})")},
        {R"({"server": 7})", Json::parse(R"({"server": 7})")},
    };
    for (const auto& c : cases) {
        home.write_config(c.file);
        const Json cfg = load_config();
        // Comparing the dumps makes the order of the added keys count.
        EXPECT_EQ(cfg.dump(), c.expected.dump()) << c.file;
    }
}

TEST(Settings, ValuesOfTheWrongTypeCountAsAbsent) {
    const Json cfg = Json::parse(R"({"topmost": "yes", "compensation": "12", "room": 5,
                                     "a": 12.0, "b": 12.5, "c": -40, "d": 18446744073709551615, "e": true})");
    EXPECT_FALSE(config_bool(cfg, "topmost"));
    EXPECT_TRUE(config_bool(cfg, "e"));
    EXPECT_EQ(config_int(cfg, "compensation", 0), 0);
    EXPECT_EQ(config_text(cfg, "room", "dflt"), "dflt");
    EXPECT_EQ(config_int(cfg, "a"), 12);
    EXPECT_EQ(config_int(cfg, "b", 3), 3);
    EXPECT_EQ(config_int(cfg, "c"), -40);
    EXPECT_EQ(config_int(cfg, "d", 3), 3);
    EXPECT_EQ(config_int(cfg, "missing", 9), 9);
}

TEST(Settings, AnUnwritableFileIsIgnored) {
    AppHome home;
    // A directory where the file should be: every write fails.
    std::filesystem::create_directories(config_path());
    // The failed write must not throw, as an exception would fail the test, and the directory must
    // still be there afterwards.
    save_config(Json{{"topmost", true}});
    EXPECT_TRUE(std::filesystem::is_directory(config_path()));
}
