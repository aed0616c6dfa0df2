// The Linux installation, run for real on temporary trees with the platform identity overridden:
// the package is a gzip-compressed tar archive holding the program alone, extracted under the
// archive rules beside the installation, self-tested, then swapped in as on Windows (whose tests
// cover the swap's undo at every step). The choice of the Linux paths among the systems is in the
// tables of test_update_state and test_updater; the whole update runs in tests/rehearsal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/system/platform.h"
#include "agent/updater/fetch/download.h"
#include "agent/updater/install/linux_install.h"
#include "agent/updater/install/private_copy.h"
#include "agent/updater/update_error.h"
#include "support/files.h"
#include "support/log_home.h"
#include "support/package_builder.h"

using namespace velanto;
using namespace velanto::fixture;
namespace fs = std::filesystem;

namespace {

// Runs apply_linux on a scratch installation and judges the result by what the program directory
// holds, which restart steps were called, and which start and exit were recorded. The fixture
// builds the tree and sets the platform answers, package() writes an archive, and hash_file
// supplies the digest that stands for the verified download. The two table tests run their cases
// on one shared tree, so each case must find the directory holding program A alone.
const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogHome);

// A stand-in program whose self-test exits with `selftest_exit`.
std::string program(const std::string& label, int selftest_exit = 0) {
    // The label makes versions differ in content, so a directory listing shows which one is
    // installed. program("B", 1) exits 1 when its first argument is --selftest and 0 on a normal
    // start.
    return "#!/bin/sh\n# version " + label + "\n[ \"$1\" = --selftest ] && exit " +
           std::to_string(selftest_exit) + "\nexit 0\n";
}

using Tree = std::map<std::string, std::string>;
// Every entry of a directory: a file with its content, a directory as "<dir>".
Tree tree_of(const fs::path& dir) {
    // Does not descend: a file inside a subdirectory stays invisible here, which is why the
    // emptiness of the staging directory needs its own check.
    Tree tree;
    for (const auto& entry : fs::directory_iterator(dir))
        tree[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : read_text(entry.path());
    return tree;
}

// Records the restart steps in call order instead of performing them. The lambdas hold a pointer
// to this object, so it must outlive the RestartSteps it hands out.
struct Steps {
    std::vector<std::string> calls;
    RestartSteps restart_steps() {
        RestartSteps s;
        s.prepare_restart = [this](const std::string& v) { calls.push_back("prepare " + v); };
        s.discard_pending_state = [this](const std::string& v) { calls.push_back("discard " + v); };
        return s;
    }
};

class LinuxInstall : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // Resolves symbolic links in the temporary path first, because the tests compare paths
        // derived from root_ as text, in the started command and in an error message.
        root_ = fs::canonical(tmp_.path().toStdString());
        app_ = root_ / "app";
        exe_ = app_ / "velanto_agent";
        fs::create_directories(app_);
        std::ofstream(exe_) << program("A");
        // A file made by ofstream has no execute permission, so the running program gets it here.
        fs::permissions(exe_, fs::perms::owner_all);
        fs::create_directories(root_ / "updates");
        override_platform_id("linux");
        override_packaged_app(true);
        override_running_executable(exe_);
    }

    void TearDown() override {
        // The overrides are not fixture members and would outlast the test. Each one made in SetUp
        // needs its reset here; googletest calls TearDown after a failed assertion too.
        override_platform_id(std::nullopt);
        override_packaged_app(std::nullopt);
        override_running_executable(std::nullopt);
    }

    fs::path package(const std::vector<Member>& members, bool gzip = true) {
        const fs::path path = root_ / "updates" / "velanto-agent-1.2.0-linux-x86_64.tar.gz";
        // Every case reuses this path, so the previous archive goes first, along with any bytes a
        // case appended to it. Removing a missing file is not an error.
        fs::remove(path);
        write_package(path, members, gzip);
        return path;
    }

    // The successor's start and the process end, recorded instead of done.
    LinuxInstallOptions options() {
        LinuxInstallOptions o;
        o.selftest_timeout_s = 5;
        o.hand_over.start = [this](const std::vector<std::string>& argv) { started_.push_back(argv); };
        // Unlike a real process exit this returns, so control comes back through apply_linux to
        // the test. started_ and exits_ add up over all calls within one test.
        o.hand_over.exit = [this] { ++exits_; };
        return o;
    }

    QTemporaryDir tmp_;
    fs::path root_, app_, exe_;
    std::vector<std::vector<std::string>> started_;
    int exits_ = 0;
};

TEST_F(LinuxInstall, TheProgramOfThePackageTakesThePlaceOfTheRunningOne) {
    const fs::path pkg = package({file("velanto_agent", program("B"), 0755)});
    Steps steps;
    apply_linux(steps.restart_steps(), pkg, "1.2.0", hash_file(pkg), options());

    EXPECT_EQ(steps.calls, (std::vector<std::string>{"prepare 1.2.0"}));
    // One start, whose command is the program's own path without further arguments.
    EXPECT_EQ(started_, (std::vector<std::vector<std::string>>{{exe_.string()}}));
    EXPECT_EQ(exits_, 1);
    // The staging directory stays behind, empty, for the next start-up to remove.
    const std::string staging = program_staging_dir(exe_).filename().string();
    EXPECT_EQ(tree_of(app_), (Tree{{"velanto_agent", program("B")},
                                   {"velanto_agent.old", program("A")},
                                   {staging, "<dir>"}}));
    EXPECT_TRUE(fs::is_empty(program_staging_dir(exe_)));
    // Equality, not a mask: the staging directory must give group and others no permission at all.
    EXPECT_EQ(fs::status(program_staging_dir(exe_)).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(LinuxInstall, AProgramDirectoryOpenToOtherUsersIsRefusedBeforeAnythingIsStaged) {
    const fs::path pkg = package({file("velanto_agent", program("B"), 0755)});
    constexpr gid_t NOGROUP = 65534;
    // Writing by others refuses the directory, even with the sticky bit (01777). Writing by the
    // group refuses it for group 65534 but not for group 0, and mode 0755 passes with either group
    // because the group cannot write.
    const struct {
        unsigned mode;
        gid_t group;
        bool refused;
    } cases[] = {
        {0777, 0, true}, {01777, 0, true}, {0775, NOGROUP, true}, {0775, 0, false}, {0755, NOGROUP, false},
    };
    for (const auto& c : cases) {
        // The mode is printed in decimal: 0775 appears as 509 in a failure trace.
        SCOPED_TRACE(std::to_string(c.mode) + " gid " + std::to_string(c.group));
        // An accepted case leaves a staging directory, an .old file and program B. These lines
        // return to A alone; rewriting the existing file keeps its execute permission.
        fs::remove_all(program_staging_dir(exe_));
        fs::remove(app_ / "velanto_agent.old");
        std::ofstream(exe_) << program("A");
        // Giving the directory to user 0 takes root privileges; without them the test stops here.
        ASSERT_EQ(::chown(app_.c_str(), 0, c.group), 0);
        ASSERT_EQ(::chmod(app_.c_str(), c.mode), 0);
        Steps steps;
        std::string message;
        try {
            apply_linux(steps.restart_steps(), pkg, "1.2.0", hash_file(pkg), options());
        } catch (const UpdateError& e) {
            message = e.what();
        }
        if (c.refused) {
            EXPECT_EQ(message, "程序所在目录 " + app_.string() +
                                   " 可被其他用户写入，为安全起见不自动更新，请手动下载安装新版本");
            // The whole listing is compared, so a staging directory created before the refusal
            // would show up.
            EXPECT_EQ(tree_of(app_), (Tree{{"velanto_agent", program("A")}}));
        } else {
            EXPECT_EQ(message, "");
            EXPECT_EQ(steps.calls, (std::vector<std::string>{"prepare 1.2.0"}));
        }
    }
    ::chmod(app_.c_str(), 0755);
}

TEST_F(LinuxInstall, APackageThatIsNotOneSoundProgramChangesNothing) {
    const std::string bad = "更新包内容异常：";
    const struct {
        const char* name;
        std::vector<Member> members;
        bool gzip = true;
        std::string message;  // the whole message, or its start for a changed package
        bool changed = false;  // the package changes after the digest was taken
    } cases[] = {
        {"the release layout of old: the program inside a directory",
         {dir("velanto-agent-1.2.0"), file("velanto-agent-1.2.0/velanto_agent", program("B"), 0755)}, true,
         bad + "应只含一个程序文件"},
        {"two files", {file("velanto_agent", program("B"), 0755), file("README", "x")}, true,
         bad + "应只含一个程序文件"},
        {"a link in the program's name", {symbolic_link("velanto_agent", "/bin/sh")}, true,
         bad + "链接目标越界: velanto_agent"},
        {"a member outside", {file("../velanto_agent", program("B"), 0755)}, true,
         bad + "成员路径越界: ../velanto_agent"},
        {"a plain tar", {file("velanto_agent", program("B"), 0755)}, false, "更新包不是 gzip 压缩的 tar 归档"},
        {"a self-test that fails", {file("velanto_agent", program("B", 1), 0755)}, true,
         "更新包预检未通过：预检未通过（退出码 1）；已保留现有版本"},
        {"a package changed since its download", {file("velanto_agent", program("B"), 0755)}, true,
         "更新包与清单不符（sha256 实际 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pkg = package(c.members, c.gzip);
        // Taken before the append below, so in the changed case the digest describes bytes the
        // file no longer holds exactly.
        const std::string verified = hash_file(pkg);
        if (c.changed) std::ofstream(pkg, std::ios::binary | std::ios::app) << "changed";
        Steps steps;
        try {
            apply_linux(steps.restart_steps(), pkg, "1.2.0", verified, options());
            ADD_FAILURE() << "installed";
        } catch (const std::runtime_error& e) {  // UpdateError, or the reader's failure
            // The changed package's message goes on with the actual digest, so only its fixed
            // start is compared.
            if (c.changed)
                EXPECT_TRUE(std::string(e.what()).starts_with(c.message)) << e.what();
            else
                EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_TRUE(steps.calls.empty());
        EXPECT_EQ(tree_of(app_), (Tree{{"velanto_agent", program("A")}}));
        // tree_of covers only the program directory; this looks one level above it for a member
        // that climbed out.
        EXPECT_FALSE(fs::exists(root_ / "velanto_agent"));
        EXPECT_TRUE(fs::exists(pkg));
    }
    // started_ belongs to the fixture, so one check after the loop covers all the cases.
    EXPECT_TRUE(started_.empty());
}

TEST_F(LinuxInstall, ADevelopmentRunIsRefusedBeforeThePackageIsOpened) {
    override_packaged_app(false);
    Steps steps;
    try {
        // This archive does not exist. Trying to read it would fail in another way than with the
        // message expected below, which shows that the refusal comes first.
        apply_linux(steps.restart_steps(), root_ / "updates" / "missing.tar.gz", "1.2.0",
                    std::string(64, '0'), options());
        ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "当前为开发运行（非打包产物），不支持应用内更新");
    }
    EXPECT_EQ(tree_of(app_), (Tree{{"velanto_agent", program("A")}}));
}

}  // namespace
