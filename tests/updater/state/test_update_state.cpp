/*
 * Exercises the updater's state file and the decisions made from it: loading and saving, the
 * start-up health gate, confirmation, withdrawal, accepted signing times and rollback. A record
 * starts unconfirmed in prepare_restart; each startup_health_gate arms it and counts the start-ups
 * that did not end cleanly, note_clean_exit and mark_healthy settle it, and perform_rollback
 * replaces it. The fixture points HOME at a temporary directory and replaces the platform,
 * executable and packaged flag, which are process-wide and have to be reset after each test. Most
 * checks compare the file with an expected record and the captured log with exact lines, so member
 * order and wording matter.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "agent/updater/install/system_installer.h"
#include "agent/updater/state/accepted_signature.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"
#include "support/files.h"
#include "support/log_home.h"

using namespace velanto;
namespace fs = std::filesystem;
using fixture::read_text;
using fixture::write_file;

namespace {

std::string saved_text(const Json& record) { return record.dump(2, ' ', false); }

// The log lines that `action` writes to standard error (the logger's output before set-up),
// each without its time stamp: "WARNING …", "INFO  …", and detail lines as they are.
template <class F>
std::vector<std::string> logged(F&& action) {
    ::testing::internal::CaptureStderr();
    // An exception leaving `action` would skip the end of the capture, and gtest allows one
    // capture of standard error at a time. Tests that expect an exception catch it inside the
    // action.
    action();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Matches a prefix such as "[2024-03-05 07:08:09.123] ". Detail lines have no such prefix and
    // pass through unchanged.
    static const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )");
    std::vector<std::string> lines;
    std::istringstream in(err);
    // No output gives an empty vector, and the final line end adds no empty entry, so tests can
    // compare the whole list.
    for (std::string line; std::getline(in, line);) lines.push_back(std::regex_replace(line, stamp, ""));
    return lines;
}

// The record of a version under watch, as an installation followed by start-ups leaves it.
Json watched(std::int64_t streak, bool armed, bool clean) {
    // `confirmed` false is what puts the record under watch. Armed without a clean exit means that
    // the last start-up did not end properly. The fixed `applied_at` keeps the saved bytes the
    // same from run to run.
    return Json{{"applied_version", "1.2.0"}, {"previous_version", "1.1.1"},
                {"applied_at", "2024-03-05T07:08:09+08:00"}, {"confirmed", false},
                {"crash_streak", streak}, {"launch_armed", armed}, {"clean_exit", clean}};
}

// The packaged installation as the installer of `platform` finds it, with the test's step in
// place of the installer's rollback (which would start the previous version and end the process).
class SteppedInstallation final : public RollbackTarget {
public:
    // `platform` selects the installer directly, apart from the process-wide platform override;
    // tests that depend on both set both.
    SteppedInstallation(std::string_view platform, std::function<void()> step)
        : system_(make_system_installer(platform)), step_(std::move(step)) {}
    // Finding the previous version and removing leftovers go to the real installer, so the gate
    // sees the files on disk by the real rules; only the rollback step is replaced.
    std::optional<fs::path> previous_installation() const override {
        return system_->previous_installation();
    }
    void roll_back() override { step_(); }
    void clean_leftovers() override { system_->clean_leftovers(); }

private:
    std::shared_ptr<SystemInstaller> system_;
    std::function<void()> step_;
};

// Every test: a throw-away HOME, the logger on standard error, no platform overrides left over.
class UpdateState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        root_ = fs::path(tmp_.path().toStdString());
        // Kept for TearDown, since the environment belongs to the whole process and later tests
        // would inherit a directory that no longer exists.
        saved_home_ = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString((root_ / "home").string()));
        // A test that calls setup_logging would otherwise leave the logger set up for the next
        // one, and logged() relies on output going to standard error.
        detail::reset_logging_for_test();
    }

    void TearDown() override {
        qputenv("HOME", saved_home_);
        // std::nullopt removes an override and brings back the detected value.
        override_platform_id(std::nullopt);
        override_running_executable(std::nullopt);
        override_packaged_app(std::nullopt);
    }

    // Built from `root_` and not from the current HOME, so it still names the original file while
    // a test points HOME elsewhere.
    fs::path state() const { return root_ / "home" / ".config" / "Velanto" / "update-state.json"; }
    // += appends text without a separator, giving update-state.json.tmp beside the state file; /
    // would name a child of it.
    fs::path tmp_file() const { return fs::path(state()) += ".tmp"; }
    Json read_state() const { return Json::parse(read_text(state())); }
    // Writes the file directly instead of through save_state_file, so a test's starting point does
    // not depend on the code it checks.
    void write_state(const Json& record) const { write_file(state(), saved_text(record)); }

    // A packaged Windows installation: <dir>/Velanto.exe, with Velanto.exe.old when asked.
    fs::path install_windows(bool with_old) {
        const fs::path exe = root_ / "app" / "Velanto.exe";
        write_file(exe, "new");
        // ".old" is appended to the full file name, giving Velanto.exe.old, the name under which
        // the previous version is looked for.
        if (with_old) write_file(fs::path(exe) += ".old", "old");
        // The overrides let the Windows rules run on any host. The executable must point into the
        // temporary tree, because the previous version is searched for beside it.
        override_platform_id("win32");
        override_packaged_app(true);
        override_running_executable(exe);
        return exe;
    }

    QTemporaryDir tmp_;
    fs::path root_;
    QByteArray saved_home_;
};

// ---- the file ----

TEST_F(UpdateState, LoadTakesObjectsAndTellsWhatItCannotRead) {
    // There are two ways to get no record. Valid JSON that is not an object is passed over
    // silently, while content that cannot be parsed gives one warning.
    struct Case {
        const char* name;
        std::string content;  // empty name of content: no file
        std::optional<Json> record;
        bool warns;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{\"z\": 1, \"a\": \"中\"}", Json{{"z", 1}, {"a", "中"}}, false},
        {"empty object", "{}", Json::object(), false},
        {"array", "[1, 2]", std::nullopt, false},
        {"text", "\"x\"", std::nullopt, false},
        {"truncated", "{\"applied_version\": \"1.2", std::nullopt, true},
        {"empty file", "", std::nullopt, true},
        {"not UTF-8", "{\"a\": \"\xff\"}", std::nullopt, true},
        {"nested too deep", std::string(100, '[') + std::string(100, ']'), std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(state(), c.content);
        std::optional<Json> got;
        const auto lines = logged([&] { got = load_state_file(); });
        EXPECT_EQ(got, c.record);
        if (got) {
            EXPECT_EQ(got->dump(), c.record->dump());  // member order as in the file
        }
        if (c.warns) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(lines[0].starts_with("WARNING 读取更新状态失败: ")) << lines[0];
        } else {
            // gtest evaluates the streamed text only when the check fails, so lines[0] is not read
            // from an empty vector.
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }

    // A missing file is the normal state before the first update and must give no warning.
    fs::remove(state());
    EXPECT_TRUE(logged([] { EXPECT_EQ(load_state_file(), std::nullopt); }).empty());

    fs::create_directories(state());  // a read failure other than a missing file
    const auto lines = logged([] { EXPECT_EQ(load_state_file(), std::nullopt); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARNING 读取更新状态失败: ")) << lines[0];
}

TEST_F(UpdateState, SaveWritesIndentedUtf8ThroughTheTemporaryFile) {
    // A leftover from an earlier process must be replaced and must not make the save fail.
    write_file(tmp_file(), "a stale temporary file from a killed process");
    save_state_file(Json{{"applied_version", "1.2.0"}, {"note", "中文"}, {"n", 3}});
    // Members stay in the order given, Chinese text is not escaped, and there is no line end after
    // the closing brace.
    EXPECT_EQ(read_text(state()), "{\n  \"applied_version\": \"1.2.0\",\n  \"note\": \"中文\",\n  \"n\": 3\n}");
    EXPECT_FALSE(fs::exists(tmp_file()));
}

// Opening the temporary name through the link would overwrite the link's target. The save has to
// put its own file at that name, and the target's text shows whether it did.
TEST_F(UpdateState, ALinkPlantedAtTheTemporaryNameIsNeverFollowed) {
    const fs::path target = root_ / "elsewhere.txt";
    write_file(target, "not ours to write");
    fs::create_directories(state().parent_path());
    fs::create_symlink(target, tmp_file());
    save_state_file(Json{{"applied_version", "1.2.0"}});
    EXPECT_EQ(read_text(target), "not ours to write");
    // The extra parentheses keep the preprocessor from splitting the macro argument at the commas
    // inside the braces.
    EXPECT_EQ(read_state(), (Json{{"applied_version", "1.2.0"}}));
    // symlink_status looks at the name itself; a plain exists() would follow a link and answer for
    // its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp_file())));
}

TEST_F(UpdateState, FailedSaveWarnsAndLeavesTheFileAsItWas) {
    struct Case {
        const char* name;
        // Puts an obstacle in the way of the save. The inner "x" makes a directory non-empty, so
        // neither a plain remove nor a rename onto it can clear the way.
        std::function<void()> block;
    } cases[] = {
        {"a directory where the temporary file goes", [&] { fs::create_directories(tmp_file() / "x"); }},
        {"a directory where the state file goes", [&] {
             // The file has to go first, because a directory cannot be created where a regular
             // file stands.
             fs::remove(state());
             fs::create_directories(state() / "x");
         }},
        {"HOME is a file", [&] {
             write_file(root_ / "plain", "x");
             qputenv("HOME", QByteArray::fromStdString((root_ / "plain").string()));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the directories that the previous case left in the way.
        fs::remove_all(root_ / "home");
        write_state(watched(0, true, false));
        const std::string before = read_text(state());
        c.block();

        // The new record has streak 1 and the one on disk 0, so a save that got through after all
        // would show in the comparison below.
        const auto lines = logged([] { save_state_file(watched(1, true, false)); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(lines[0].starts_with("WARNING 写入更新状态失败: ")) << lines[0];
        // The last case moved HOME; it is put back before the next case writes and reads its
        // state.
        qputenv("HOME", QByteArray::fromStdString((root_ / "home").string()));
        // In the second case a directory has taken the state file's place, so there is no old text
        // to compare.
        if (fs::is_regular_file(state())) {
            EXPECT_EQ(read_text(state()), before);
        }
        // Asks for a regular file and not for mere existence, since the first case leaves a
        // directory at this name.
        EXPECT_FALSE(fs::is_regular_file(tmp_file()));
    }
}

TEST_F(UpdateState, ConcurrentSavesNeverShareTheTemporaryFile) {
    const Json a = watched(1, true, false), b = watched(2, true, true);
    // Both threads finish inside the action, so every warning from either one falls within the
    // capture.
    std::vector<std::string> lines = logged([&] {
        std::thread other([&] {
            for (int i = 0; i < 50; ++i) save_state_file(a);
        });
        for (int i = 0; i < 50; ++i) save_state_file(b);
        other.join();
    });
    // If two saves shared the temporary file, one could rename it away before the other did, and
    // the second rename would fail with a warning.
    EXPECT_TRUE(lines.empty()) << lines[0];
    const Json last = read_state();
    // Either writer may come last, but the file must be one record whole and not a mixture of the
    // two.
    EXPECT_TRUE(last == a || last == b);
}

// A child saves two records in turn and is killed with SIGKILL at random moments: the file is
// always one of them whole.
TEST_F(UpdateState, KilledWriterLeavesAWholeOldOrNewRecord) {
    Json small = watched(0, false, false);
    Json large = watched(1, true, false);
    large["padding"] = std::string(200000, 'p');  // a write long enough to be cut in the middle
    // The child's two records must match these byte for byte, the length of the padding included,
    // or every round fails.
    const std::string texts[] = {saved_text(small), saved_text(large)};

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString((root_ / "home").string()));
    const unsigned seed = std::random_device{}();
    // Printed with a failure so that the same series of delays can be used again.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    // From 0 to 20 milliseconds, so that the kills fall at different points of the child's saves.
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 25; ++round) {
        QProcess writer;
        writer.setProcessEnvironment(env);
        writer.start(VELANTO_STATE_SAVE_LOOP, {});
        // Waiting for the child's first output keeps the delay from being spent on its start-up.
        ASSERT_TRUE(writer.waitForReadyRead(10000)) << "the writer did not start";
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        writer.kill();
        ASSERT_TRUE(writer.waitForFinished(10000));
        // CrashExit shows that the kill ended the child; a child that had stopped by itself would
        // test nothing.
        ASSERT_EQ(writer.exitStatus(), QProcess::CrashExit);

        const std::string text = read_text(state());
        ASSERT_TRUE(text == texts[0] || text == texts[1]) << "round " << round << ": " << text.size() << " bytes";
        // Loading must also give no warning. The rounds share one HOME, so a temporary file left
        // by a kill is still there when the next child starts.
        const auto lines = logged([&] { EXPECT_TRUE(load_state_file() == small || load_state_file() == large); });
        EXPECT_TRUE(lines.empty());
    }
}

// ---- records ----

TEST_F(UpdateState, LocalTimeIsShownWithItsOffset) {
    // 1709593689 is 23:08:09 UTC on 4 March 2024: adding 28800 seconds gives 07:08:09 the next
    // day, and taking off 12600 gives 19:38:09. The negative offset must print as -03:30, its sign
    // applying to hours and minutes together. The last row is a leap day in a century year.
    struct Case { std::int64_t epoch_s; int offset_s; const char* text; } cases[] = {
        {0, 0, "1970-01-01T00:00:00+00:00"},
        {1709593689, 28800, "2024-03-05T07:08:09+08:00"},
        {1709593689, -12600, "2024-03-04T19:38:09-03:30"},
        {951868799, 0, "2000-02-29T23:59:59+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::iso_local_text(c.epoch_s, c.offset_s), c.text);
    // The clock and the zone differ from run to run, so only the shape can be checked.
    EXPECT_TRUE(std::regex_match(now_iso(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")))
        << now_iso();
}

TEST_F(UpdateState, RecordAfterRollbackSwapsTheVersions) {
    // The two versions change places: applied 1.2.0 with previous 1.1.1 becomes applied 1.1.1 with
    // previous 1.2.0. A missing or empty previous version becomes "unknown", and a missing applied
    // version becomes null.
    struct Case { const char* name; std::optional<Json> before; Json applied; Json previous; } cases[] = {
        {"absent", std::nullopt, "unknown", nullptr},
        {"after an update", Json{{"extra", 1}, {"applied_version", "1.2.0"}, {"previous_version", "1.1.1"}},
         "1.1.1", "1.2.0"},
        {"empty previous", Json{{"applied_version", nullptr}, {"previous_version", ""}}, "unknown", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json after = state_after_rollback(c.before);
        std::vector<std::string> keys;
        for (const auto& [key, value] : after.items()) keys.push_back(key);
        // The exact list also shows that members of the old record, such as "extra", are not
        // carried over.
        EXPECT_EQ(keys, (std::vector<std::string>{"applied_version", "previous_version", "applied_at",
                                                  "confirmed", "crash_streak", "launch_armed", "clean_exit"}));
        EXPECT_EQ(after["applied_version"], c.applied);
        EXPECT_EQ(after["previous_version"], c.previous);
        // The restored version counts as confirmed. Otherwise the gate would watch it too and
        // could swap back to the version just left.
        EXPECT_EQ(after["confirmed"], true);
        EXPECT_EQ(after["crash_streak"], 0);
        EXPECT_EQ(after["launch_armed"], false);
        EXPECT_EQ(after["clean_exit"], false);
    }
}

// The gate's reading of a record, without the file system.
TEST_F(UpdateState, GateDecisionReadsTheMembersLeniently) {
    // Only a `confirmed` that is exactly false puts a record under watch; 0, null and a missing
    // member do not. The armed and clean flags are read by truthiness instead: a non-zero number
    // or a non-empty string, array or object counts as true, and 0.0, "", [], {} and null as
    // false.
    struct Case {
        const char* record;
        // The count after this start-up. A clean exit resets it to 0, armed without a clean exit
        // adds one, and neither leaves it as it was. Fractions are cut towards zero (1.9 to 1,
        // -1.5 to -1), null and false count as 0 and true as 1, so true with a crash gives 2. The
        // largest 64-bit value stays put instead of overflowing.
        std::optional<std::int64_t> streak;  // absent: not watched
        bool crashed = false;
    } cases[] = {
        {R"({"confirmed": false})", 0},
        {R"({"confirmed": true, "launch_armed": true})", std::nullopt},
        {R"({"confirmed": 0, "launch_armed": true})", std::nullopt},
        {R"({"confirmed": null})", std::nullopt},
        {R"({"crash_streak": 1.9, "confirmed": false})", 1},
        {R"({"crash_streak": -1.5, "confirmed": false})", -1},
        {R"({"crash_streak": null, "confirmed": false, "launch_armed": 1})", 1, true},
        {R"({"crash_streak": false, "confirmed": false, "launch_armed": "x", "clean_exit": ""})", 1, true},
        {R"({"crash_streak": true, "confirmed": false, "launch_armed": [0], "clean_exit": []})", 2, true},
        {R"({"crash_streak": 5, "confirmed": false, "launch_armed": {"a": 1}, "clean_exit": {}})", 6, true},
        {R"({"crash_streak": 5, "confirmed": false, "launch_armed": 0.0, "clean_exit": null})", 5},
        {R"({"crash_streak": 5, "confirmed": false, "launch_armed": true, "clean_exit": "yes"})", 0},
        {R"({"crash_streak": 5, "confirmed": false, "clean_exit": true})", 0},
        {R"({"crash_streak": 9223372036854775807, "confirmed": false, "launch_armed": true})",
         9223372036854775807, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        const Json record = Json::parse(c.record);
        const auto d = detail::decide_gate(record);
        ASSERT_EQ(d.has_value(), c.streak.has_value());
        if (!d) continue;
        EXPECT_EQ(d->streak, *c.streak);
        EXPECT_EQ(d->previous_crashed, c.crashed);
        // The decision depends on the count alone, not on a crash just seen: the unarmed record
        // with streak 5 asks for a rollback although `previous_crashed` is false.
        EXPECT_EQ(d->roll_back, *c.streak >= ROLLBACK_AFTER_CRASHES);
        // `armed` is the record the gate writes back for the running start-up: the loaded one with
        // the new count, armed, and not yet cleanly ended.
        EXPECT_EQ(d->armed["crash_streak"], *c.streak);
        EXPECT_EQ(d->armed["launch_armed"], true);
        EXPECT_EQ(d->armed["clean_exit"], false);
        EXPECT_EQ(d->armed.begin().key(), record.begin().key());  // loaded members keep their places
    }
    // A string, an array, an object or a number outside the signed 64-bit range is no count.
    // Throwing hands the matter to the gate, which then leaves the file alone.
    for (const char* bad : {R"("2")", "[1]", "{}", "1e300", "18446744073709551615"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(detail::decide_gate(Json{{"confirmed", false}, {"crash_streak", Json::parse(bad)}}),
                     std::invalid_argument);
    }
}

// ---- the gate over start-ups ----

TEST_F(UpdateState, GateCountsUncleanStartUpsAndRollsBackAfterTwo) {
    const std::string crash1 = "WARNING 上次启动未正常收尾（连崩计数 1/2）";
    const std::string crash2 = "WARNING 上次启动未正常收尾（连崩计数 2/2）";
    const std::string crash3 = "WARNING 上次启动未正常收尾（连崩计数 3/2）";
    // One start-up: the count and the log lines expected from the gate, and whether
    // note_clean_exit runs afterwards, which decides what the next start-up sees.
    struct Start {
        bool ends_cleanly;
        std::int64_t streak;
        std::vector<std::string> lines;
    };
    // In the second case the first start-up ends uncleanly, so the second counts 1 and then ends
    // cleanly; the third is back at 0 and ends uncleanly, so the fourth counts 1 again. Crashes
    // add up only when they follow each other. Without a previous version the count simply goes on
    // past the limit, as in 3/2.
    struct Case {
        const char* name;
        bool with_old;
        std::vector<Start> starts;
        int rollbacks;
    } cases[] = {
        {"first start-up after the installation", true, {{false, 0, {}}}, 0},
        {"crash, clean end, crash", true,
         {{false, 0, {}}, {true, 1, {crash1}}, {false, 0, {}}, {false, 1, {crash1}}}, 0},
        {"two crashes without a previous version", false,
         {{false, 0, {}},
          {false, 1, {crash1}},
          {false, 2, {crash2, "WARNING 更新后连续 2 次启动未正常收尾，但未找到 .old，继续运行当前版本"}},
          {false, 3, {crash3, "WARNING 更新后连续 3 次启动未正常收尾，但未找到 .old，继续运行当前版本"}}},
         0},
        // The step fails before its swap (.old still there): the armed record goes back.
        {"two crashes with a previous version", true,
         {{false, 0, {}},
          {false, 1, {crash1}},
          {false, 2,
           {crash2, "ERROR 更新后连续 2 次启动未正常收尾，自动回退到上一版本",
            "ERROR 自动回退失败，继续以当前版本运行", "velanto::UpdateError: 回退被测试拦下"}}},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path exe = install_windows(c.with_old);
        std::vector<fs::path> rolled;
        // The step throws, because a step that returned would make perform_rollback end the test
        // process.
        SteppedInstallation installation("win32", [&] {
            rolled.push_back(running_executable());
            throw UpdateError("回退被测试拦下");
        });
        // Starts each case from a fresh, unarmed record, which is why the first start-up counts no
        // crash.
        prepare_restart("1.2.0", "1.1.1", {});
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            SCOPED_TRACE("start-up " + std::to_string(i + 1));
            const auto& start = c.starts[i];
            EXPECT_EQ(logged([&] { startup_health_gate(installation); }), start.lines);
            const Json record = read_state();
            EXPECT_EQ(record["crash_streak"], start.streak);
            // Holds after the failed rollback too: the record that perform_rollback put back is
            // the one the gate had just armed.
            EXPECT_EQ(record["launch_armed"], true);
            EXPECT_EQ(record["clean_exit"], false);
            EXPECT_EQ(record["confirmed"], false);
            if (start.ends_cleanly) note_clean_exit();
        }
        // The vector holds `rollbacks` copies of `exe`, so 0 means that the step did not run at
        // all.
        EXPECT_EQ(rolled, std::vector<fs::path>(c.rollbacks, exe));
        // Without this, the .old file of one case would still be there for a later case that is
        // meant to have none.
        fs::remove_all(root_ / "app");
    }
}

TEST_F(UpdateState, GateRollbackThatSucceedsEndsTheProcess) {
    const fs::path exe = install_windows(true);
    const fs::path old = fs::path(exe) += ".old";
    // One crash is already counted and the last start-up is armed without a clean exit, so the
    // next gate reaches 2 and rolls back.
    write_state(watched(1, true, false));
    // A step that swaps like the installer and returns: perform_rollback ends the process.
    SteppedInstallation installation("win32", [exe] {
        fs::rename(exe, fs::path(exe) += ".rollback-tmp");
        fs::rename(fs::path(exe) += ".old", exe);
    });
    // EXPECT_EXIT runs the gate in a child process. What the child does to the files remains for
    // the checks below, while changes to its memory are lost. The text is matched as a regular
    // expression against the child's standard error.
    EXPECT_EXIT(startup_health_gate(installation), ::testing::ExitedWithCode(0),
                "ERROR 更新后连续 2 次启动未正常收尾，自动回退到上一版本");

    EXPECT_EQ(read_text(exe), "old");
    EXPECT_FALSE(fs::exists(old));
    const Json after = read_state();
    EXPECT_EQ(after["applied_version"], "1.1.1");
    EXPECT_EQ(after["previous_version"], "1.2.0");
    EXPECT_EQ(after["confirmed"], true);

    // The next start-up removes what the rollback left and watches nothing.
    EXPECT_TRUE(logged([&] { startup_health_gate(installation); }).empty());
    EXPECT_FALSE(fs::exists(fs::path(exe) += ".rollback-tmp"));
    // The record is confirmed, so the gate does not arm it or write it again.
    EXPECT_EQ(read_state(), after);
}

TEST_F(UpdateState, UnreadableStreakEndsTheGateWithoutWriting) {
    Json record = watched(0, true, false);
    // A string makes the gate's decision throw. The gate has to log that and return, since a
    // damaged record must not keep the application from starting.
    record["crash_streak"] = "zwei";
    write_state(record);
    const auto lines = logged([] { startup_health_gate(*make_system_installer("win32")); });
    // The message is followed by one detail line for the exception.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR 启动健康检查失败（已忽略，继续启动）");
    // Even `launch_armed` stays as it was: the decision fails before anything is written.
    EXPECT_EQ(read_state(), record);
}

TEST_F(UpdateState, NothingWatchedMeansNothingWrittenOrLogged) {
    struct Case { const char* name; std::optional<std::string> content; } cases[] = {
        {"no file", std::nullopt},
        {"confirmed", R"({"confirmed": true, "launch_armed": true, "crash_streak": 5})"},
        {"confirmed missing", R"({"launch_armed": true, "crash_streak": 5})"},
        {"confirmed 0", R"({"confirmed": 0, "launch_armed": true, "crash_streak": 5})"},
        {"empty object", "{}"},
    };
    // A previous version is present, so a gate that wrongly watched a record with streak 5 would
    // have something to roll back to and would show it.
    install_windows(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "home");
        if (c.content) write_file(state(), *c.content);
        // All four entry points run in one go, because each of them must leave an unwatched record
        // alone.
        const auto lines = logged([] {
            startup_health_gate(*make_system_installer("win32"));
            note_clean_exit();
            mark_healthy();
            discard_pending_state("1.2.0");
        });
        EXPECT_TRUE(lines.empty()) << lines[0];
        if (c.content) {
            EXPECT_EQ(read_text(state()), *c.content);
        } else {
            // Looking for a record that is not there must not create its directories either.
            EXPECT_FALSE(fs::exists(root_ / "home")) << "created the application data directory";
        }
    }
}

TEST_F(UpdateState, CleanExitTwiceWritesOnce) {
    Json record = watched(1, true, false);
    // A member this version does not know has to survive the rewrite.
    record["unknown"] = "kept";
    write_state(record);
    note_clean_exit();
    Json expected = record;
    expected["clean_exit"] = true;
    EXPECT_EQ(read_text(state()), saved_text(expected));

    // A directory at the temporary name makes any save fail with a warning, so an empty log shows
    // that no save was tried.
    fs::create_directories(tmp_file());  // a second write would fail loudly
    EXPECT_TRUE(logged(note_clean_exit).empty());
    EXPECT_EQ(read_text(state()), saved_text(expected));
}

// The confirmation is logged only once it is on disk. With the save blocked, the save's warning
// must be the only line and the old record must remain.
TEST_F(UpdateState, HealthConfirmationConfirmsAndSaysSo) {
    Json record = watched(0, true, true);
    record["unknown"] = "kept";
    write_state(record);
    EXPECT_EQ(logged(mark_healthy), std::vector<std::string>{"INFO  更新健康确认: v1.2.0 已稳定运行 60s"});
    Json expected = record;
    // Only `confirmed` changes; the count and the flags keep their last values.
    expected["confirmed"] = true;
    EXPECT_EQ(read_text(state()), saved_text(expected));

    // Not confirmed on disk: no line that says it is.
    write_state(record);
    fs::create_directories(tmp_file());
    const auto lines = logged(mark_healthy);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARNING 写入更新状态失败: ")) << lines[0];
    EXPECT_EQ(read_state(), record);
}

// ---- installation ----

TEST_F(UpdateState, PrepareRestartWritesAFreshRecordBeforeTheCallback) {
    // The earlier record must be replaced and not merged: "unknown" and the old confirmation are
    // gone from the expected text below.
    write_state(Json{{"unknown", 1}, {"confirmed", true}});
    std::string on_disk;
    const auto lines = logged([&] {
        // Reading the file inside the callback shows that the record is written first. A process
        // that ended during the callback would still leave the new version under watch.
        prepare_restart("1.3.0", "1.2.0", [&] {
            on_disk = read_text(state());
            throw std::runtime_error("断开失败");
        });
    });
    // An exception from the callback is logged with its type and text and then dropped, so it
    // cannot stop the restart.
    EXPECT_EQ(lines, (std::vector<std::string>{"ERROR 重启前收尾失败（已忽略）", "std::runtime_error: 断开失败"}));
    const Json record = Json::parse(on_disk);
    EXPECT_EQ(read_text(state()), on_disk);
    EXPECT_TRUE(std::regex_match(record["applied_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")));
    // `applied_at` is copied from the written record because it depends on the clock; its shape is
    // checked above.
    Json expected{{"applied_version", "1.3.0"}, {"previous_version", "1.2.0"},
                  {"applied_at", record["applied_at"]}, {"confirmed", false},
                  {"crash_streak", 0}, {"launch_armed", false}, {"clean_exit", false}};
    EXPECT_EQ(on_disk, saved_text(expected));
}

TEST_F(UpdateState, DiscardDeletesOnlyThePendingRecordOfThatVersion) {
    // A record is deleted only if it is unconfirmed and names the version given. A confirmed
    // record, or one for another version, does not belong to the installation being withdrawn.
    struct Case { const char* name; Json record; const char* version; bool deleted; } cases[] = {
        {"the pending version", watched(0, false, false), "1.2.0", true},
        {"another version", watched(0, false, false), "1.3.0", false},
        {"confirmed", Json{{"applied_version", "1.2.0"}, {"confirmed", true}}, "1.2.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_state(c.record);
        discard_pending_state(c.version);
        EXPECT_EQ(fs::exists(state()), !c.deleted);
    }
}

// accept_signing_time returns the newest time known before the call and stores the new one if it
// is later. The value has to outlive every kind of record, or an older publication could be
// accepted again after an update or a rollback.
TEST_F(UpdateState, TheNewestAcceptedSignatureOnlyMovesForwardWhateverRecordIsWritten) {
    // The current time is passed in, so the limit of one day ahead can be tested to the second.
    constexpr std::int64_t NOW_S = 1'000'000'000;
    // A file from a version that kept no signing time has accepted nothing yet.
    write_state(Json{{"applied_version", "1.2.0"}, {"confirmed", true}});
    EXPECT_EQ(newest_accepted_signature(), std::nullopt);
    EXPECT_EQ(accept_signing_time(2000, NOW_S), std::nullopt);
    EXPECT_EQ(read_state(), (Json{{"applied_version", "1.2.0"}, {"confirmed", true},
                                  {NEWEST_SIGNATURE_MEMBER, 2000}}));
    // An equal time is allowed; only an earlier one is refused.
    EXPECT_EQ(accept_signing_time(2000, NOW_S), 2000);  // the same publication fetched again
    try {
        accept_signing_time(1999, NOW_S);
        ADD_FAILURE() << "an older signature was accepted";
    } catch (const UpdateError& e) {
        EXPECT_NE(std::string(e.what()).find("早于已接受过的签名"), std::string::npos) << e.what();
    }
    // Returns the earlier 2000 although 3000 is now stored.
    EXPECT_EQ(accept_signing_time(3000, NOW_S), 2000);

    // The installation's fresh record, its withdrawal and a rollback's record all keep it.
    prepare_restart("1.3.0", "1.2.0", {});
    EXPECT_EQ(read_state().value(NEWEST_SIGNATURE_MEMBER, 0), 3000);
    EXPECT_EQ(read_state().value("applied_version", ""), "1.3.0");
    discard_pending_state("1.3.0");
    // The withdrawal drops the pending record but keeps the file for this one member; without it
    // the file would be deleted.
    EXPECT_EQ(read_state(), (Json{{NEWEST_SIGNATURE_MEMBER, 3000}}));
    // The record passed in says 5 and the file 3000. The save keeps the larger, so a record built
    // from old data cannot move the value back.
    save_state_file(state_after_rollback(Json{{NEWEST_SIGNATURE_MEMBER, 5}}));
    EXPECT_EQ(read_state().value(NEWEST_SIGNATURE_MEMBER, 0), 3000);
    EXPECT_EQ(newest_accepted_signature(), 3000);

    // A value that is not whole seconds counts as none.
    for (const Json& value : {Json("3000"), Json(-1), Json(1.5), Json(nullptr)}) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(newest_signature_in(Json{{NEWEST_SIGNATURE_MEMBER, value}}), std::nullopt);
    }

    // Signed on a machine whose clock ran ahead: checked, but it pins nothing for the next.
    setup_logging();
    // The present length of the log, so that the search below covers only what the next call adds.
    const std::size_t log_from = fixture::log_text().size();
    // One second beyond a day ahead. The call succeeds and returns 3000, but stores nothing.
    EXPECT_EQ(accept_signing_time(NOW_S + 86400 + 1, NOW_S), 3000);
    EXPECT_EQ(newest_accepted_signature(), 3000);
    EXPECT_NE(fixture::log_text().substr(log_from).find("晚一天以上，不记为已接受的签名"), std::string::npos);
    // Shows why the time ahead was not stored: had it been, 4000 would now be refused as older.
    EXPECT_EQ(accept_signing_time(4000, NOW_S), 3000);
    EXPECT_EQ(accept_signing_time(NOW_S + 86400, NOW_S), 4000);  // a day ahead still counts
}

// ---- rollback ----

TEST_F(UpdateState, FailedRollbackPutsTheStateBackUnlessTheSwapHappened) {
    // The test's step, or the system's own installer where it refuses before any swap.
    enum class Step { Installer, FailsBeforeSwap, FailsAfterSwap };
    // The state must describe the files that are in place. If the step fails before the swap the
    // old record returns, or the file is removed if there was none; if it fails after the swap the
    // new version is already gone, so the after-rollback record stays.
    struct Case {
        const char* name;
        const char* platform;
        bool packaged;
        bool with_old;
        bool with_state;
        Step step;
        const char* error;
        bool after_rollback_stays;
        bool in_bundle = false;  // the macOS step, on a bundle; else the Windows one
    } cases[] = {
        {"fails before the swap", "win32", true, true, true, Step::FailsBeforeSwap, "重启失败", false},
        {"fails after the swap", "win32", true, true, true, Step::FailsAfterSwap, "重启失败", true},
        {"no previous version, no state before", "win32", true, false, false, Step::FailsBeforeSwap,
         "重启失败", false},
        {"development run", "win32", false, true, true, Step::Installer,
         "当前为开发运行（非打包产物），不支持应用内回退", false},
        {"macOS without a bundle", "darwin", true, true, true, Step::Installer,
         "未找到 .app 应用位置，无法回退", false},
        {"macOS bundle, fails before the swap", "darwin", true, true, true, Step::FailsBeforeSwap,
         "重启失败", false, true},
        {"macOS bundle, fails after the swap", "darwin", true, true, true, Step::FailsAfterSwap,
         "重启失败", true, true},
        {"Linux, fails after the swap", "linux", true, true, true, Step::FailsAfterSwap, "重启失败", true},
        {"Linux development run", "linux", false, true, true, Step::Installer,
         "当前为开发运行（非打包产物），不支持应用内回退", false},
        {"another system", "freebsd", true, true, true, Step::Installer,
         "当前系统不支持应用内回退，请手动下载", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "home");
        fs::remove_all(root_ / "app");
        // Sets the Windows overrides as well, so the case's own platform and packaged flag must be
        // set after it.
        fs::path target = install_windows(c.with_old);
        if (c.in_bundle) {
            target = root_ / "app" / "Velanto.app";
            write_file(target / "Contents" / "MacOS" / "velanto_agent", "new");
            // The text is added to the bundle's name, so this writes into Velanto.app.old beside
            // Velanto.app.
            if (c.with_old) write_file(fs::path(target) += ".old/Contents/MacOS/velanto_agent", "old");
            override_running_executable(target / "Contents" / "MacOS" / "velanto_agent");
        }
        override_platform_id(c.platform);
        override_packaged_app(c.packaged);
        const Json before = watched(2, true, false);
        if (c.with_state) write_state(before);

        std::string seen_by_callback;
        int calls = 0;
        SteppedInstallation stepped(c.platform, [&] {
            ++calls;
            if (c.step == Step::FailsAfterSwap) {
                // The target may be a file or a whole bundle; it has to be gone before .old can
                // take its name.
                fs::remove_all(target);
                fs::rename(fs::path(target) += ".old", target);
            }
            throw UpdateError("重启失败");
        });
        const std::shared_ptr<SystemInstaller> installer = make_system_installer(c.platform);
        // The cast gives both arms of the conditional the same type, so the reference binds to the
        // chosen object and not to a copy.
        RollbackTarget& installation =
            c.step == Step::Installer ? static_cast<RollbackTarget&>(*installer) : stepped;

        std::string error;
        const auto lines = logged([&] {
            try {
                perform_rollback(installation, [&] {
                    seen_by_callback = read_text(state());
                    throw std::runtime_error("断开失败");
                });
            } catch (const UpdateError& e) {
                error = e.what();
            }
        });
        EXPECT_EQ(error, c.error);
        ASSERT_GE(lines.size(), 1u);
        // A failing callback is logged first and does not stop the rollback; the error that
        // reaches the caller is the step's or the installer's.
        EXPECT_EQ(lines[0], "ERROR 回退前收尾失败（已忽略）");
        // The after-rollback record was on disk before the callback ran.
        EXPECT_EQ(Json::parse(seen_by_callback)["confirmed"], true);
        // The installer's own refusals do not go through `stepped`, so its counter stays at 0
        // there.
        EXPECT_EQ(calls, c.step == Step::Installer ? 0 : 1);

        if (c.after_rollback_stays) {
            EXPECT_EQ(read_text(state()), seen_by_callback);
        } else if (c.with_state) {
            EXPECT_EQ(read_state(), before);
        } else {
            // No state existed before, so the record written for the rollback has to be taken away
            // again.
            EXPECT_FALSE(fs::exists(state()));
        }
    }
}

// Does not use the fixture, so it relies on the overrides having been cleared by the tests before
// it.
TEST(Platform, BuildTreeIsNotPackagedAndKnowsItsExecutable) {
    EXPECT_FALSE(running_as_packaged_app());
    override_packaged_app(true);
    EXPECT_TRUE(running_as_packaged_app());
    override_packaged_app(std::nullopt);
    EXPECT_FALSE(running_as_packaged_app());

    const fs::path exe = running_executable();
    // Tied to the name of the test program; renaming the build target means changing it here.
    EXPECT_EQ(exe.filename(), "test_update_state");
    EXPECT_TRUE(fs::is_regular_file(exe)) << exe;
}

}  // namespace
