// The settings file: order, unknown keys, the legacy migration, damaged files kept aside,
// saves that never leave a half-written file, Chinese as is.
#include <QString>

#include "support/app_home.h"

#include "agent/files/app_paths.h"
#include "agent/session/settings_file.h"

#include <fstream>

using namespace velanto;
using namespace velanto::fixture;

namespace {

// The suffix is added to the whole file name with += rather than /=, so agent_config.json becomes
// agent_config.json.bad in the same directory.
std::filesystem::path beside_config(const char* suffix) {
    auto path = config_path();
    path += suffix;
    return path;
}

// A log line must stay valid UTF-8 whatever the damaged file held.
bool valid_utf8(const std::string& text) {
    // Decoding turns each malformed sequence into U+FFFD, so text with a stray 0xff byte comes
    // back as the three bytes ef bf bd and no longer equals the input. Passing the size keeps a
    // NUL byte in the text from ending the comparison early.
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toUtf8().toStdString() == text;
}

}  // namespace

TEST(Settings, AMissingFileIsAnEmptyMapWithoutAWarning) {
    AppHome home;
    setup_logging();
    EXPECT_EQ(load_config(), Json::object());
    EXPECT_FALSE(std::filesystem::exists(beside_config(".bad")));
    EXPECT_EQ(home.read_log().find("WARNING"), std::string::npos) << home.read_log();
}

TEST(Settings, ADamagedFileIsKeptAsideWithAWarningAndNoSaveOverwritesIt) {
    AppHome home;
    setup_logging();
    struct Case {
        std::string text;
        std::string reason;  // part of the warning line
    };
    // An empty file counts as damaged, unlike a missing one. The last text is well-formed JSON,
    // 200 arrays deep, and is refused for its depth alone.
    const Case cases[] = {
        {"{not json", "parse error"},
        {"[1, 2]", "内容不是 JSON 对象"},
        {"42", "内容不是 JSON 对象"},
        {"\"text\"", "内容不是 JSON 对象"},
        {"", "parse error"},
        {"{\"room\": \"\xff\xfe\"}", "ill-formed UTF-8"},
        {std::string(200, '[') + std::string(200, ']'), "JSON 嵌套超过 64 层"},
    };
    for (const auto& c : cases) {
        // Each case replaces the .bad of the one before.
        home.write_config(c.text);
        EXPECT_EQ(load_config(), Json::object()) << c.text;
        // The damaged file is moved, not copied: its name is free again, so the save below cannot
        // write over the only copy of the user's text.
        EXPECT_FALSE(std::filesystem::exists(config_path())) << c.text;
        EXPECT_EQ(AppHome::read_file(beside_config(".bad")), c.text);

        save_config(Json{{"topmost", false}});
        EXPECT_EQ(AppHome::read_file(beside_config(".bad")), c.text) << "the start-up save";
        EXPECT_EQ(load_config(), (Json{{"topmost", false}}));

        const std::string log = home.read_log();
        // Takes the last log entry. Starting at size - 2 passes over the final newline, and an
        // entry begins with "[". If the log holds a single entry, rfind gives npos, and npos + 1
        // wraps to 0, the start of the text.
        const std::string line = log.substr(log.rfind("\n[", log.size() - 2) + 1);
        EXPECT_NE(line.find("WARNING 设置文件无法读取，已另存为 " + path_text(beside_config(".bad")) + "："),
                  std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_TRUE(valid_utf8(line)) << line;
    }
}

TEST(Settings, AFileThatCannotBeReadIsKeptAsideToo) {
    AppHome home;
    setup_logging();
    // A directory where the file should be opens but cannot be read.
    std::filesystem::create_directories(config_path() / "inner");
    EXPECT_EQ(load_config(), Json::object());
    // The directory went aside with its contents, which leaves the name free for the save below.
    EXPECT_TRUE(std::filesystem::is_directory(beside_config(".bad") / "inner"));
    EXPECT_NE(home.read_log().find("设置文件无法读取，已另存为"), std::string::npos) << home.read_log();
    save_config(Json{{"room", "AB12CD"}});
    EXPECT_EQ(load_config(), (Json{{"room", "AB12CD"}}));
}

TEST(Settings, SavesKeysInOrderUnknownKeysKeptChineseUnescapedNoFinalNewline) {
    AppHome home;
    home.write_config(R"({"zeta": [1, {"x": null}], "nickname": "旧", "room": "AB12CD"})");
    Json cfg = load_config();
    cfg["nickname"] = "舞台左";
    cfg["topmost"] = true;
    save_config(cfg);
    // A changed key keeps its place (nickname stays before room), while a new one (topmost) goes
    // to the end.
    EXPECT_EQ(home.read_config(),
              "{\n  \"zeta\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n"
              "  \"nickname\": \"舞台左\",\n  \"room\": \"AB12CD\",\n  \"topmost\": true\n}");
    EXPECT_EQ(load_config(), cfg);
    EXPECT_FALSE(std::filesystem::exists(beside_config(".tmp")));
}

// Opening the temporary name for writing would go through the link and overwrite its target. The
// save must spare the target and still succeed, so both files are read back.
TEST(Settings, ALinkPlantedAtTheTemporaryNameIsNeverFollowed) {
    AppHome home;
    const auto target = home.path() / "elsewhere.txt";
    std::ofstream(target) << "not ours to write";
    std::filesystem::create_directories(config_path().parent_path());
    std::filesystem::create_symlink(target, beside_config(".tmp"));
    save_config(Json{{"room", "AB12CD"}});
    EXPECT_EQ(AppHome::read_file(target), "not ours to write");
    EXPECT_EQ(load_config(), (Json{{"room", "AB12CD"}}));
}

TEST(Settings, MigratesTheLegacyServerKeyOnlyWhenNoPresetIsStored) {
    AppHome home;
    struct Case {
        const char* file;
        Json expected;
    };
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
        // Comparing the dumped text also checks the order of the keys.
        EXPECT_EQ(cfg.dump(), c.expected.dump()) << c.file;
    }
}

TEST(Settings, ValuesOfTheWrongTypeCountAsAbsent) {
    // A number with no fraction counts as an integer, so 12.0 reads as 12, but 12.5 gives the
    // fallback 3. The value of "d" is 2^64 - 1, beyond a signed 64-bit integer, and gives the
    // fallback too instead of wrapping to -1.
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

TEST(Settings, AFailedSaveLeavesTheOldFileByteForByte) {
    AppHome home;
    setup_logging();
    const std::string old_text = "{\"room\":\"AB12CD\",\"nickname\":\"舞台左\",\"compensation\":-12}";
    struct Case {
        const char* name;
        detail::SettingsWriter writer;
    };
    const Case cases[] = {
        {"nothing written", [](const std::filesystem::path&, std::string_view) { return false; }},
        {"disk full halfway",
         [](const std::filesystem::path& path, std::string_view bytes) {
             // Half the bytes really reach the disk before the failure is reported, so the save
             // has a partial temporary file to remove.
             detail::write_settings_file(path, bytes.substr(0, bytes.size() / 2));
             return false;
         }},
    };
    for (const auto& c : cases) {
        home.write_config(old_text);
        detail::set_settings_writer_for_test(c.writer);
        save_config(Json{{"room", "ZZ99ZZ"}, {"nickname", "新"}});
        // The writer is shared by the whole process. Null brings the real one back, which the last
        // save of this test and the tests after it rely on.
        detail::set_settings_writer_for_test(nullptr);
        EXPECT_EQ(home.read_config(), old_text) << c.name;
        EXPECT_FALSE(std::filesystem::exists(beside_config(".tmp"))) << c.name;
        EXPECT_NE(home.read_log().find("WARNING 设置文件保存失败，原文件未改动"), std::string::npos) << c.name;
    }

    // A temporary file left by a crash mid-write is neither read nor in the way.
    std::filesystem::copy_file(config_path(), beside_config(".tmp"));
    // Seven bytes of the old text leave {"room" in the temporary file, which would not parse if it
    // were read.
    std::filesystem::resize_file(beside_config(".tmp"), 7);
    EXPECT_EQ(config_text(load_config(), "room"), "AB12CD");
    save_config(Json{{"room", "ZZ99ZZ"}});
    EXPECT_EQ(home.read_config(), "{\n  \"room\": \"ZZ99ZZ\"\n}");
    EXPECT_FALSE(std::filesystem::exists(beside_config(".tmp")));
}

TEST(Settings, AFileThatCannotBeReplacedIsLeftAsItIs) {
    AppHome home;
    // A directory where the file should be: the rename over it fails.
    std::filesystem::create_directories(config_path());
    // A file cannot be renamed over a directory, even an empty one. The save must give up without
    // clearing the way, and take its temporary file with it.
    save_config(Json{{"topmost", true}});
    EXPECT_TRUE(std::filesystem::is_directory(config_path()));
    EXPECT_FALSE(std::filesystem::exists(beside_config(".tmp")));
}
