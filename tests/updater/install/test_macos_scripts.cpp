// The hand-over scripts run for real under /bin/sh on temporary trees, with stand-in tools first
// on PATH and a process to wait for that ends a little later.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/updater/install/macos_scripts.h"
#include "support/stand_ins.h"

using namespace velanto;
using namespace velanto::fixture;
namespace fs = std::filesystem;

namespace {

TEST(ShellQuote, PlainTextStaysAndEverythingElseIsOneWord) {
    const struct {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"", "''"},
        {"/Applications/Velanto.app", "/Applications/Velanto.app"},
        {"aZ09@_%+=:,./-", "aZ09@_%+=:,./-"},
        {"/a b", "'/a b'"},
        {"it's", "'it'\"'\"'s'"},
        {"''", "''\"'\"''\"'\"''"},
        {"$HOME", "'$HOME'"},
        {"应用", "'应用'"},
        {"a\"b", "'a\"b'"},
    };
    for (const auto& c : cases) EXPECT_EQ(sh_quote(c.text), c.quoted) << c.text;

    // The shell reads each quoted text back as the same single word.
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path out = fs::path(tmp.path().toStdString()) / "out";
    for (const std::string text : {"it's \"我的\" 应用", "tab\there", "line\nbreak", "`x` $(y) \\ * ? ~ ! ;&|<>#", "-n"}) {
        ASSERT_EQ(run_script("printf '%s|' " + sh_quote(text) + " > " + sh_quote(out.string())), 0) << text;
        EXPECT_EQ(read_file(out), text + "|");
    }
}

TEST(MacScripts, TheScriptsAreExactlyTheseLines) {
    EXPECT_EQ(detail::sh_swap_script("/Apps/V.app", "/Apps/.V.app.new-9/N.app", "/Apps/.V.app.new-9", 42),
              "#!/bin/sh\n"
              "while kill -0 42 2>/dev/null; do sleep 0.2; done\n"
              "unset VELANTO_LAUNCHER_ARCHIVE_FILE VELANTO_LAUNCHER_APPLICATION_HOME_DIR "
              "VELANTO_LAUNCHER_PARENT_PROCESS_LEVEL VELANTO_LAUNCHER_SPLASH_IPC VELANTO_UNPACKED_DIR "
              "LD_PRELOAD QT_PLUGIN_PATH DYLD_INSERT_LIBRARIES DYLD_LIBRARY_PATH DYLD_FRAMEWORK_PATH "
              "DYLD_FALLBACK_LIBRARY_PATH DYLD_FALLBACK_FRAMEWORK_PATH DYLD_VERSIONED_LIBRARY_PATH "
              "DYLD_VERSIONED_FRAMEWORK_PATH\n"
              "rm -rf /Apps/V.app.old\n"
              "mv /Apps/V.app /Apps/V.app.old || exit 1\n"
              "if mv /Apps/.V.app.new-9/N.app /Apps/V.app; then\n"
              "  rm -rf /Apps/.V.app.new-9\n"
              "  open /Apps/V.app\n"
              "else\n"
              "  rm -rf /Apps/.V.app.new-9\n"
              "  mv /Apps/V.app.old /Apps/V.app || true\n"
              "  open /Apps/V.app\n"
              "fi\n");
    EXPECT_EQ(detail::sh_rollback_script("/Apps/My App.app", 7),
              "#!/bin/sh\n"
              "while kill -0 7 2>/dev/null; do sleep 0.2; done\n"
              "unset VELANTO_LAUNCHER_ARCHIVE_FILE VELANTO_LAUNCHER_APPLICATION_HOME_DIR "
              "VELANTO_LAUNCHER_PARENT_PROCESS_LEVEL VELANTO_LAUNCHER_SPLASH_IPC VELANTO_UNPACKED_DIR "
              "LD_PRELOAD QT_PLUGIN_PATH DYLD_INSERT_LIBRARIES DYLD_LIBRARY_PATH DYLD_FRAMEWORK_PATH "
              "DYLD_FALLBACK_LIBRARY_PATH DYLD_FALLBACK_FRAMEWORK_PATH DYLD_VERSIONED_LIBRARY_PATH "
              "DYLD_VERSIONED_FRAMEWORK_PATH\n"
              "rm -rf '/Apps/My App.app.bad'\n"
              "mv '/Apps/My App.app' '/Apps/My App.app.bad' || exit 1\n"
              "mv '/Apps/My App.app.old' '/Apps/My App.app' || exit 1\n"
              "open '/Apps/My App.app'\n"
              "rm -rf '/Apps/My App.app.bad'\n");
}

// A bundle in a directory whose name needs every kind of quoting, its neighbours, and a
// staging directory holding the new version under another name. Each bundle holds a file
// "version" naming its version.
class ScriptTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        dir_ = fs::path(tmp_.path().toStdString()) / "it's \"我的\" 应用 $x";
        bundle_ = dir_ / "Velanto Agent.app";
        old_ = dir_ / "Velanto Agent.app.old";
        bad_ = dir_ / "Velanto Agent.app.bad";
        staging_ = dir_ / ".Velanto Agent.app.new-123";
        staged_ = staging_ / "Renamed 新版.app";
        tools_.add_recording_open();
    }

    static void make_bundle(const fs::path& at, const std::string& version) {
        fs::create_directories(at / "Contents");
        std::ofstream(at / "version") << version;
    }
    static std::string version_at(const fs::path& at) { return read_file(at / "version"); }
    static bool absent(const fs::path& at) { return !fs::exists(fs::symlink_status(at)); }

    std::string swap_script(pid_t pid) const {
        return detail::sh_swap_script(bundle_, staged_, staging_, pid);
    }

    QTemporaryDir tmp_;
    StandInTools tools_;
    fs::path dir_, bundle_, old_, bad_, staging_, staged_;
};

TEST_F(ScriptTreeTest, TheSwapWaitsForTheProcessThenSwapsAndOpensTheNewBundle) {
    make_bundle(bundle_, "A");
    make_bundle(old_, "earlier");
    make_bundle(staged_, "B");
    // The packaging launcher's variables go no further than the script.
    setenv("VELANTO_LAUNCHER_ARCHIVE_FILE", "/x/archive", 1);
    setenv("VELANTO_UNPACKED_DIR", "/x", 1);
    EndingLater process;
    EXPECT_EQ(run_script(swap_script(process.pid())), 0);
    unsetenv("VELANTO_LAUNCHER_ARCHIVE_FILE");
    unsetenv("VELANTO_UNPACKED_DIR");
    EXPECT_EQ(tools_.open_env(), "");
    EXPECT_TRUE(process.gone()) << "the script ran before the process had ended";
    EXPECT_EQ(version_at(bundle_), "B");
    EXPECT_EQ(version_at(old_), "A");
    EXPECT_TRUE(absent(staging_));
    EXPECT_EQ(tools_.open_log(), bundle_.string() + "\n");
}

TEST_F(ScriptTreeTest, TheSwapsFailureBranchesLeaveARunnableBundle) {
    make_bundle(bundle_, "A");
    make_bundle(old_, "earlier");
    make_bundle(staged_, "B");
    // Moving the running bundle aside fails: nothing opened, A stays, the staging waits for the
    // next start-up; the earlier .old is already gone.
    tools_.add_failing_mv(bundle_);
    EXPECT_EQ(run_script(swap_script(ended_process_id())), 1);
    EXPECT_EQ(version_at(bundle_), "A");
    EXPECT_TRUE(absent(old_));
    EXPECT_EQ(version_at(staged_), "B");
    EXPECT_EQ(tools_.open_log(), "");

    // Moving the staged bundle into place fails: A goes back and is opened, the staging goes.
    tools_.add_failing_mv(staged_);
    EXPECT_EQ(run_script(swap_script(ended_process_id())), 0);
    EXPECT_EQ(version_at(bundle_), "A");
    EXPECT_TRUE(absent(old_));
    EXPECT_TRUE(absent(staging_));
    EXPECT_EQ(tools_.open_log(), bundle_.string() + "\n");
}

TEST_F(ScriptTreeTest, TheRollbackWaitsThenRestoresTheOldBundleAndRemovesTheBadOne) {
    make_bundle(bundle_, "C");
    make_bundle(old_, "B");
    make_bundle(bad_, "stale");
    EndingLater process;
    EXPECT_EQ(run_script(detail::sh_rollback_script(bundle_, process.pid())), 0);
    EXPECT_TRUE(process.gone()) << "the script ran before the process had ended";
    EXPECT_EQ(version_at(bundle_), "B");
    EXPECT_TRUE(absent(old_));
    EXPECT_TRUE(absent(bad_));
    EXPECT_EQ(tools_.open_log(), bundle_.string() + "\n");
}

TEST_F(ScriptTreeTest, TheRollbacksFailureBranchesEndWithCodeOneAndOpenNothing) {
    make_bundle(bundle_, "C");
    make_bundle(old_, "B");
    make_bundle(bad_, "stale");
    // The running bundle cannot be moved aside: nothing else changes (the stale .bad is gone).
    tools_.add_failing_mv(bundle_);
    EXPECT_EQ(run_script(detail::sh_rollback_script(bundle_, ended_process_id())), 1);
    EXPECT_EQ(version_at(bundle_), "C");
    EXPECT_EQ(version_at(old_), "B");
    EXPECT_TRUE(absent(bad_));

    // The old bundle cannot be moved into place: C waits at .bad, B at .old, no bundle.
    tools_.add_failing_mv(old_);
    EXPECT_EQ(run_script(detail::sh_rollback_script(bundle_, ended_process_id())), 1);
    EXPECT_TRUE(absent(bundle_));
    EXPECT_EQ(version_at(bad_), "C");
    EXPECT_EQ(version_at(old_), "B");
    EXPECT_EQ(tools_.open_log(), "");
}

}  // namespace
