// The macOS installation and rollback on a temporary tree, the platform answers overridden:
// the package is really extracted, `codesign` and `open` are stand-ins on PATH, and the
// hand-over script runs for real under /bin/sh (synchronously, waiting for a process that has
// already ended) in place of the detached start; the process exit is replaced.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/system/platform.h"
#include "agent/updater/fetch/download.h"
#include "agent/updater/install/macos_install.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"
#include "support/log_home.h"
#include "support/package_builder.h"
#include "support/stand_ins.h"

using namespace velanto;
using namespace velanto::fixture;
namespace fs = std::filesystem;

namespace {

// Drives apply_macos and rollback_macos through a MacInstallSeams whose self-test, writability
// answer, team and hand-over belong to the fixture. Signature facts are small files inside each
// bundle, such as codesign.dvv and codesign.team, so a case alters a signature by writing a file
// or adding a package member. The start seam runs the script to its end before the exit is
// counted, so the swap is already visible on disk when the call returns. The restart steps write
// the real state record, which is why its presence or absence is checked too.
const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogHome);

constexpr char EXE_NAME[] = "velanto_agent";
constexpr char VERSION[] = "1.2.0";
constexpr char TEAM[] = "AB12CD34EF";
// Identity and team are checked separately: the identity is compared between the running and the
// staged bundle, while TEAM goes into the requirement the staged bundle must satisfy.
constexpr char IDENTITY[] = "Developer ID Application: Velanto (AB12CD34EF)";
constexpr char STAGED[] = "Velanto Agent 1.2.app/";

class MacInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // The spaces, both kinds of quotes and the non-ASCII letters mean the script works only if
        // every path in it is quoted correctly.
        apps_ = fs::path(tmp_.path().toStdString()) / "Apps 'it' \"我的\"";
        bundle_ = apps_ / "Velanto Agent.app";
        write(bundle_ / "Contents/MacOS" / EXE_NAME, "A");
        write(bundle_ / "codesign.dvv", std::string("Authority=") + IDENTITY + "\n");
        override_platform_id("darwin");
        override_running_executable(bundle_ / "Contents/MacOS" / EXE_NAME);
        override_packaged_app(true);
        // A record left by an earlier test would break the checks that none exists. The error_code
        // overload keeps a failed removal from throwing.
        std::error_code ec;
        fs::remove(state_path(), ec);
        tools_.add_codesign();
        tools_.add_recording_open();

        // Reads selftest_result_ at call time through this, so a case can change the outcome after
        // SetUp. The staged file holds just "B" and is never executed.
        seams_.selftest = [this](const fs::path& program, int timeout_s) {
            selftested_.push_back(program);
            EXPECT_EQ(timeout_s, SELFTEST_TIMEOUT_MAC_S);
            return selftest_result_;
        };
        // The directory asked about must be the bundle's parent, since the swap renames entries
        // there.
        seams_.dir_writable = [this](const fs::path& dir) {
            EXPECT_EQ(dir, apps_);
            return writable_;
        };
        // Synchronous on purpose: script_status_ holds the script's exit code once this returns,
        // and stays -1 if no script was run.
        seams_.hand_over.start = [this](const ChildSpec& request) {
            started_.push_back(request);
            script_status_ = run_program(request.argv);
        };
        seams_.hand_over.exit = [this] { ++exits_; };
        seams_.team_id = TEAM;
        // The script loops while this process id is alive. With the test's own id it would never
        // finish, because the start seam waits for the script.
        seams_.hand_over.pid = ended_process_id();
    }

    void TearDown() override {
        override_platform_id(std::nullopt);
        override_running_executable(std::nullopt);
        override_packaged_app(std::nullopt);
    }

    // Creates missing parent directories and replaces earlier content, so it serves both to build
    // a bundle and to change its signature files.
    static void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }

    // A package holding one bundle (under another name than the running one) with the
    // executable `exe`, plus `extra` members. The bundle is signed by the publisher (as the
    // stand-in codesign reads it) unless `extra` says otherwise.
    fs::path package(const std::vector<Member>& extra = {}, const std::string& exe = EXE_NAME) {
        // The "._" member also ends in .app but is a plain file; the installation must not count
        // it as a second bundle.
        std::vector<Member> members = {
            dir("Velanto Agent 1.2.app"),
            file("Velanto Agent 1.2.app/Contents/MacOS/" + exe, "B", 0755),
            file("._Velanto Agent 1.2.app", "resource fork"),
        };
        for (const Member& signature : {file(std::string(STAGED) + "codesign.dvv",
                                             std::string("Authority=") + IDENTITY + "\n"),
                                        file(std::string(STAGED) + "codesign.team", TEAM)}) {
            // A default signature file is added only if `extra` has none of that name, so the
            // archive never holds two rival members. Passing a codesign.team member, for example,
            // replaces the team while the default codesign.dvv is still added.
            if (std::none_of(extra.begin(), extra.end(),
                             [&](const Member& m) { return m.name == signature.name; }))
                members.push_back(signature);
        }
        members.insert(members.end(), extra.begin(), extra.end());
        // Lies outside apps_, so the package never appears in neighbours().
        const fs::path path = fs::path(tmp_.path().toStdString()) / "updates" / "pkg.tar.gz";
        fs::create_directories(path.parent_path());
        write_package(path, members);
        return path;
    }

    RestartSteps steps() {
        RestartSteps s;
        // These call the real state functions, so a test can look for the record on disk after a
        // success or a withdrawal.
        s.prepare_restart = [](const std::string& version) { prepare_restart(version, "1.1.1", {}); };
        s.discard_pending_state = [](const std::string& version) { discard_pending_state(version); };
        return s;
    }

    // Installs `pkg` as downloaded: the manifest's digest is the package's own unless given.
    void apply(const fs::path& pkg, const std::optional<std::string>& authority = std::nullopt,
               const std::optional<std::string>& digest = std::nullopt) {
        // The argument of value_or is evaluated even when a digest is given, so the package must
        // exist and be readable in either case.
        apply_macos(steps(), pkg, VERSION, digest.value_or(hash_file(pkg)), authority, seams_);
    }

    // What the directory beside the bundle holds, by name.
    std::vector<std::string> neighbours() const {
        std::vector<std::string> names;
        // Hidden names are listed as well, so a leftover ".Velanto Agent.app.new-…" staging
        // directory would be noticed. The sort is needed because directory iteration has no
        // defined order.
        for (const auto& item : fs::directory_iterator(apps_)) names.push_back(item.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string running_version() const {
        return read_file(bundle_ / "Contents/MacOS" / EXE_NAME);
    }

    QTemporaryDir tmp_;
    StandInTools tools_;
    fs::path apps_, bundle_;
    MacInstallSeams seams_;
    SelftestResult selftest_result_{true, "预检通过"};
    bool writable_ = true;
    std::vector<fs::path> selftested_;
    std::vector<ChildSpec> started_;
    int script_status_ = -1;
    int exits_ = 0;
};

TEST_F(MacInstallTest, AWellFormedPackageIsCheckedThenSwappedInByTheScriptAfterTheExit) {
    // What an earlier attempt of this process id left: a second bundle unless it is removed first.
    write(apps_ / (".Velanto Agent.app.new-" + std::to_string(QCoreApplication::applicationPid())) /
              "Stale.app/Contents/MacOS" / EXE_NAME,
          "stale");
    const fs::path pkg = package();
    apply(pkg);

    // The self-test ran on the staged executable; the script was handed over and the exit came.
    ASSERT_EQ(selftested_.size(), 1u);
    EXPECT_EQ(selftested_[0].filename(), EXE_NAME);
    // Three steps up from the executable, through MacOS and Contents, lead to the bundle. It still
    // has the package's name here, because the script renames it only later.
    EXPECT_EQ(selftested_[0].parent_path().parent_path().parent_path().filename(), "Velanto Agent 1.2.app");
    ASSERT_EQ(started_.size(), 1u);
    const ChildSpec& request = started_[0];
    EXPECT_EQ(request.argv.size(), 3u);
    EXPECT_EQ(request.argv[0], "/bin/sh");
    EXPECT_EQ(request.argv[1], "-c");
    // The script has to outlive the process that starts it, since it waits for that process to end
    // before it moves anything.
    EXPECT_TRUE(request.detached);
    EXPECT_EQ(request.output, ChildOutput::Discard);
    // No environment is passed in the request; the swap script itself unsets the launcher and
    // library variables before it opens the new bundle.
    EXPECT_FALSE(request.env.has_value());
    EXPECT_FALSE(request.working_dir.has_value());
    EXPECT_EQ(exits_, 1);
    EXPECT_NE(log_text().find("已派发替换脚本，等待主进程退出后完成替换并重启"), std::string::npos);

    // The script: the new version under the running bundle's name, the old one beside it.
    EXPECT_EQ(script_status_, 0);
    EXPECT_EQ(running_version(), "B");
    EXPECT_EQ(read_file(apps_ / "Velanto Agent.app.old/Contents/MacOS" / EXE_NAME), "A");
    // The full listing also proves that the staging directory is gone, together with the stale
    // bundle planted in it.
    EXPECT_EQ(neighbours(), (std::vector<std::string>{"Velanto Agent.app", "Velanto Agent.app.old"}));
    EXPECT_EQ(tools_.open_log(), bundle_.string() + "\n");
    // The staged bundle was held to the publisher's requirement, as its text.
    EXPECT_EQ(read_file(tools_.dir() / "requirements.log"), "=" + publisher_requirement(TEAM) + "\n");
    const auto state = load_state_file();
    // Must be fatal, because the lines below dereference the record.
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["applied_version"], VERSION);
    EXPECT_EQ((*state)["confirmed"], false);
}

// Every refusal leaves the bundle as it was, no staging directory, no state record, and starts
// no script.
TEST_F(MacInstallTest, EveryFailureBeforeTheHandOverLeavesTheInstallationUntouched) {
    const auto sign = [this](const fs::path& at, const std::string& identity) {
        write(at / "codesign.dvv", "Authority=" + identity + "\n");
    };
    // `prepare` runs inside the loop, so its changes to the fixture affect its own case only. An
    // `error` ending in ": " is just the start of the message, as tool output follows it; any
    // other must match whole.
    const struct {
        const char* label;
        std::function<fs::path()> prepare;  // returns the package
        std::optional<std::string> authority;
        std::string error;
    } cases[] = {
        {"identities differ",
         [&] {
             sign(bundle_, "Dev A");
             return package({file("Velanto Agent 1.2.app/codesign.dvv", "Authority=Dev B\n")});
         },
         std::nullopt, "签名身份不一致（当前版本=Dev A；待装版本=Dev B），为避免辅助功能授权失效已取消更新"},
        {"the manifest declares another identity",
         [&] {
             // Running and staged bundle agree on Dev A here, so only the manifest's Dev C can
             // cause the refusal.
             sign(bundle_, "Dev A");
             return package({file("Velanto Agent 1.2.app/codesign.dvv", "Authority=Dev A\n")});
         },
         "Dev C", "签名身份不一致（当前版本=Dev A；待装版本=Dev A；清单声明=Dev C），为避免辅助功能授权失效已取消更新"},
        {"the staged bundle has no identity (ad-hoc signed)",
         [&] { return package({file(std::string(STAGED) + "codesign.dvv", "Signature=adhoc\n")}); },
         std::nullopt, "待装版本没有签名身份（未签名或临时签名），为安全起见已取消更新"},
        {"the running identity cannot be read",
         [&] {
             fs::remove(bundle_ / "codesign.dvv");
             return package();
         },
         std::nullopt, "无法读取当前版本的签名身份，为安全起见已取消更新"},
        {"signed by the same name, but not by the publisher's team",
         [&] { return package({file(std::string(STAGED) + "codesign.team", "ZZ99ZZ99ZZ")}); },
         std::nullopt,
         "待装应用不是发布方（团队 AB12CD34EF）签名的版本: "},
        {"a build given no team",
         [&] {
             seams_.team_id = "";
             return package();
         },
         std::nullopt, "本程序未配置发布方团队标识，无法校验待装应用，请手动下载安装新版本"},
        {"the signature does not verify",
         [&] {
             return package({file("Velanto Agent 1.2.app/verify.exit", "1"),
                             file("Velanto Agent 1.2.app/verify.err", "a sealed resource is missing\n")});
         },
         std::nullopt, "待装应用签名校验未通过: a sealed resource is missing"},
        {"the executable has another name", [&] { return package({}, "velanto_agent_2"); }, std::nullopt,
         "更新包内未找到可执行文件"},
        {"the self-test fails",
         [&] {
             selftest_result_ = {false, "预检未通过（退出码 1）"};
             return package();
         },
         std::nullopt, "更新包预检未通过：预检未通过（退出码 1）；已保留现有版本"},
        {"a member escapes", [&] { return package({file("../../evil", "x")}); }, std::nullopt,
         "更新包内容异常：成员路径越界: ../../evil"},
        {"the directory is not writable",
         [&] {
             writable_ = false;
             return package();
         },
         std::nullopt, "应用所在目录不可写，请手动下载安装新版本"},
        {"no bundle is running",
         [&] {
             // This path has no .app directory above it, so there is no bundle to replace.
             override_running_executable(apps_ / EXE_NAME);
             return package();
         },
         std::nullopt, "未找到 .app 应用位置，请手动下载安装新版本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Called outside the try block, so a failure to build the package is not mistaken for a
        // refusal by the installation.
        const fs::path pkg = c.prepare();
        try {
            apply(pkg, c.authority);
            ADD_FAILURE() << "installed";
        } catch (const UpdateError& e) {
            if (c.error.ends_with(": ")) {
                EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
                // Shows that the refusal came from codesign testing the requirement and not from
                // some earlier check.
                EXPECT_NE(std::string(e.what()).find("failed to satisfy"), std::string::npos);
            } else {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
        EXPECT_EQ(running_version(), "A");
        EXPECT_EQ(neighbours(), std::vector<std::string>{"Velanto Agent.app"});
        EXPECT_FALSE(fs::exists(state_path()));
        EXPECT_TRUE(started_.empty());
        EXPECT_EQ(exits_, 0);
        EXPECT_TRUE(fs::exists(pkg)) << "the package stays for another attempt";

        // Back to a well-behaved system for the next case.
        write(bundle_ / "codesign.dvv", std::string("Authority=") + IDENTITY + "\n");
        // SetUp does not run between cases, so whatever a case may have changed has to be put back
        // here, or the next one would fail for the wrong reason.
        seams_.team_id = TEAM;
        selftest_result_ = {true, "预检通过"};
        writable_ = true;
        override_running_executable(bundle_ / "Contents/MacOS" / EXE_NAME);
    }
    // Counted over all twelve cases: the signature, team and identity refusals must come before
    // the staged program is run.
    EXPECT_EQ(selftested_.size(), 1u) << "only the failing self-test case got that far";
}

TEST_F(MacInstallTest, APackageChangedSinceItsDownloadIsRefusedBeforeAnyOfItRuns) {
    const fs::path pkg = package();
    const std::string verified = hash_file(pkg);
    // The digest was taken above, so these extra bytes make the file differ from what was
    // verified.
    std::ofstream(pkg, std::ios::binary | std::ios::app) << "changed";
    try {
        apply(pkg, std::nullopt, verified);
        ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
        // The message quotes the first 12 digits of the digest of the file as it is now, so it is
        // computed again after the append.
        EXPECT_EQ(std::string(e.what()),
                  "更新包与清单不符（sha256 实际 " + hash_file(pkg).substr(0, 12) + "…），请重新检查更新以下载");
    }
    EXPECT_EQ(running_version(), "A");
    EXPECT_EQ(neighbours(), std::vector<std::string>{"Velanto Agent.app"});
    EXPECT_TRUE(selftested_.empty());
    EXPECT_FALSE(fs::exists(state_path()));
}

TEST_F(MacInstallTest, AScriptThatCannotBeStartedWithdrawsTheStateRecord) {
    // Stands for a system that cannot create a process: the failure comes at the hand-over, after
    // the package has passed its checks.
    seams_.hand_over.start = [](const ChildSpec&) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "fork");
    };
    try {
        apply(package());
        ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
        // Only the start is compared, because the system's own error text follows "fork".
        EXPECT_TRUE(std::string(e.what()).starts_with("替换应用失败：fork")) << e.what();
        try {
            // Throws only if the error carries a nested cause, so the next line is reached just
            // when the cause was lost.
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "no cause attached";
        } catch (const std::system_error& cause) {
            EXPECT_EQ(cause.code(), std::errc::resource_unavailable_try_again);
        }
    }
    EXPECT_FALSE(fs::exists(state_path()));
    EXPECT_EQ(running_version(), "A");
    EXPECT_EQ(neighbours(), std::vector<std::string>{"Velanto Agent.app"});
    EXPECT_EQ(exits_, 0);
}

TEST_F(MacInstallTest, ARollbackNeedsTheOldBundleAndHandsItsScriptOver) {
    // No .old bundle exists yet, so the rollback must refuse before it starts a script.
    try {
        rollback_macos(bundle_, seams_.hand_over);
        ADD_FAILURE() << "rolled back without an old bundle";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "没有可回退的上一版本");
    }
    EXPECT_TRUE(started_.empty());

    write(apps_ / "Velanto Agent.app.old/Contents/MacOS" / EXE_NAME, "previous");
    // Uses the same start, exit and ended process id as an installation, so the rollback script
    // too has finished when this returns.
    rollback_macos(bundle_, seams_.hand_over);
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_TRUE(started_[0].detached);
    EXPECT_EQ(started_[0].output, ChildOutput::Discard);
    EXPECT_EQ(exits_, 1);
    EXPECT_NE(log_text().find("WARNING 已派发回退脚本，等待主进程退出后完成回退并重启"), std::string::npos);
    EXPECT_EQ(script_status_, 0);
    EXPECT_EQ(running_version(), "previous");
    // The .old bundle was moved into place and the replaced one, set aside as .bad, was deleted,
    // so neither remains beside the restored bundle.
    EXPECT_EQ(neighbours(), std::vector<std::string>{"Velanto Agent.app"});
    EXPECT_EQ(tools_.open_log(), bundle_.string() + "\n");
}

}  // namespace
