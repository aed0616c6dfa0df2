// The Windows installation and rollback, run for real on temporary trees with the platform
// identity overridden: the file choreography, its undo at every failing step (injected through
// the file-operation seam), the publisher check, the self-test of real candidate programs, and
// the whole path from AgentUpdater::apply to the end of the process.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "agent/updater/fetch/download.h"
#include "agent/updater/install/private_copy.h"
#include "agent/updater/install/system_installer.h"
#include "agent/updater/install/windows_install.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/signature/authenticode.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"
#include "roomserver/roomserver.h"
#include "support/engine_harness.h"
#include "support/files.h"
#include "support/log_home.h"
#include "support/release.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;
namespace fs = std::filesystem;

namespace {

// Registered while the static objects are initialised, so it is in place before the tests run. The
// test framework takes ownership of the environment and deletes it.
const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogHome);

// A stand-in program: passes its self-test with `selftest_exit`; started without arguments it
// notes its directory and environment in "started-<label>.txt" beside itself.
std::string program_text(const std::string& label, int selftest_exit = 0) {
    // The version line makes the content differ by label, so comparing texts tells which program
    // lies where. The notes are written to a .part file and then renamed, so whoever sees the .txt
    // file finds it complete. A self-test exits before that and leaves no notes.
    return "#!/bin/sh\n# version " + label + "\n" + "if [ \"$1\" = --selftest ]; then exit " +
           std::to_string(selftest_exit) + "; fi\n" +
           "{ pwd -P; env; } > \"$(dirname \"$0\")/started-" + label + ".part\"\n" +
           "mv \"$(dirname \"$0\")/started-" + label + ".part\" \"$(dirname \"$0\")/started-" +
           label + ".txt\"\n";
}

// The mode becomes 0744: the owner can start the program, and others can only read it. Tests that
// look at the mode of a copy rely on this starting value.
void write_program(const fs::path& path, const std::string& label, int selftest_exit = 0) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << program_text(label, selftest_exit);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Every entry of a directory with its content: the whole state of an installation.
using Tree = std::map<std::string, std::string>;
// Stands for the content of a subdirectory, whose own entries are not listed.
constexpr char DIRECTORY[] = "(directory)";
// Reads one level only. Comparing the whole map also fails on an entry that nobody expected, such
// as a forgotten temporary file.
Tree tree_of(const fs::path& dir) {
    Tree tree;
    for (const auto& entry : fs::directory_iterator(dir))
        tree[entry.path().filename().string()] =
            entry.is_directory() ? DIRECTORY : read_text(entry.path());
    return tree;
}

// The file-operation seam with one chosen call failing: the `nth` call (from 1) of `kind`
// ("rename", "remove", "copy") throws `error`.
struct FailingOps {
    // A word that is none of the three, such as "none", matches no call, and every operation then
    // goes through.
    std::string kind;
    // The count is raised before it is compared, so 0 never matches.
    int nth = 0;
    std::errc error = std::errc::permission_denied;

    // The counter is shared because the functions are copied along with the seam, and all copies
    // have to count together. Each call of ops() starts a new count. The settings are captured by
    // value, so calling it on a temporary object is fine.
    InstallFileOps ops() const {
        auto counts = std::make_shared<std::map<std::string, int>>();
        const InstallFileOps real = system_file_ops();
        const auto gate = [counts, *this](const std::string& call, const fs::path& path) {
            // Only calls of the chosen kind are counted, and only the nth one fails. With
            // {"rename", 2} the third rename passes again, which lets the code under test undo its
            // first one.
            if (call == kind && ++(*counts)[call] == nth)
                throw fs::filesystem_error("injected", path, std::make_error_code(error));
        };
        InstallFileOps o;
        // The gate comes before the real operation, so a failing call has changed nothing on disk.
        // The other two work the same way.
        o.rename = [=](const fs::path& from, const fs::path& to) {
            gate("rename", from);
            real.rename(from, to);
        };
        o.remove = [=](const fs::path& path) {
            gate("remove", path);
            real.remove(path);
        };
        o.copy = [=](const fs::path& from, const fs::path& to) {
            gate("copy", from);
            real.copy(from, to);
        };
        return o;
    }
};

// The successor's start and the process end, recorded instead of done.
struct Recorder {
    // One argument list for each successful start, in order. A start that throws is not recorded.
    std::vector<std::vector<std::string>> started;
    int exits = 0;
    bool start_fails = false;

    // The functions keep a pointer to this recorder, so it has to outlive the hand-over made from
    // it.
    HandOver hand_over() {
        HandOver h;
        h.start = [this](const std::vector<std::string>& argv) {
            if (start_fails)
                throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                        "start");
            started.push_back(argv);
        };
        // Returns to its caller, where a real process end would not. The tests can therefore look
        // at the files afterwards and count the ends.
        h.exit = [this] { ++exits; };
        return h;
    }
};

// Authenticode answers by file name; a file not named is signed by the publisher.
struct FakeTrust {
    // The table is chosen by whether revocation was asked for, so one file name can get two
    // different answers. This matters when the running program and the checked copy are both
    // called Velanto.exe.
    std::map<std::string, TrustVerdict> with_revocation;
    std::map<std::string, TrustVerdict> without_revocation;
    // Shows the order of the questions, with "+revocation" added to the name where it was asked
    // for. The full paths go to the list below, because the name alone does not tell a copy from
    // the original.
    std::vector<std::string> calls;
    std::vector<fs::path> files;

    // The functions point to this object and read its tables when they are called. Answers may be
    // changed after api() was called, but the object has to stay alive and in place.
    WinTrustApi api() {
        WinTrustApi a;
        a.verify = [this](const fs::path& file, bool revocation) {
            files.push_back(file);
            const std::string name = file.filename().string();
            calls.push_back(name + (revocation ? "+revocation" : ""));
            auto& table = revocation ? with_revocation : without_revocation;
            const auto it = table.find(name);
            return it != table.end() ? it->second : TrustVerdict{0, "CN=Velanto", "key-velanto"};
        };
        // The text for a missing signature ends in a line break, which the expected refusals do
        // not contain: the caller has to trim it before it adds the status.
        a.describe = [](std::uint32_t status) {
            return status == TRUST_NO_SIGNATURE ? "未签名\r\n" : "坏签名";
        };
        return a;
    }
};

// Each test starts with a packaged Windows program of version "A" as the only entry of its
// directory. The identity and the file operations are overridden for the whole process, so
// TearDown clears both.
class WindowsInstall : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // Canonical, so that paths built from it equal those the code logs and the directory that
        // a started program prints with pwd -P.
        root_ = fs::canonical(tmp_.path().toStdString());
        app_ = root_ / "app";
        exe_ = app_ / "Velanto.exe";
        write_program(exe_, "A");
        override_platform_id("win32");
        override_packaged_app(true);
        override_running_executable(exe_);
        // An earlier test may have left a state file, while others check that none was written.
        // The error code form does not throw if the removal fails.
        std::error_code ec;
        fs::remove(state_path(), ec);
    }

    void TearDown() override {
        override_platform_id(std::nullopt);
        override_packaged_app(std::nullopt);
        override_running_executable(std::nullopt);
        // Without this an injected failure would go on into the next test.
        override_install_file_ops(std::nullopt);
    }

    // Placed in a sibling of the program's directory under the same temporary root, so that it
    // does not show in the program's tree and an ordinary rename can move it.
    fs::path package(const std::string& label, int selftest_exit = 0) {
        const fs::path path = root_ / "updates" / ("pkg-" + label + ".exe");
        write_program(path, label, selftest_exit);
        return path;
    }

    // The text of a program whose self-test passes. It does not equal a package written with
    // another exit code.
    static std::string text(const std::string& label) { return program_text(label); }

    QTemporaryDir tmp_;
    fs::path root_, app_, exe_;
};

// Follows three versions through two replacements and one rollback: A is replaced by B, B by C,
// and then B comes back. Each step checks the whole directory.
TEST_F(WindowsInstall, TwoInstallationsAndARollback) {
    Recorder r;
    replace_windows(exe_, package("B"), r.hand_over());
    EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("B")}, {"Velanto.exe.old", text("A")}}));
    // Called directly, the replacement moves the package into place instead of copying it.
    EXPECT_FALSE(fs::exists(root_ / "updates" / "pkg-B.exe"));
    EXPECT_NE(log_text().find("INFO  已替换程序文件: " + exe_.string() +
                              "（旧版保留为 Velanto.exe.old）"),
              std::string::npos);

    replace_windows(exe_, package("C"), r.hand_over());
    // Only one previous version is kept: B took the place of A as .old, and A is gone.
    EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("C")}, {"Velanto.exe.old", text("B")}}));
    EXPECT_EQ(WindowsInstaller().previous_installation(), fs::path(exe_.string() + ".old"));

    rollback_windows(exe_, r.hand_over());
    // The rollback used up the .old entry, and C now has the temporary name instead. That is why a
    // second rollback finds nothing.
    EXPECT_EQ(tree_of(app_),
              (Tree{{"Velanto.exe", text("B")}, {"Velanto.exe.rollback-tmp", text("C")}}));
    EXPECT_NE(
        log_text().find("WARNING 已回退到上一版本（被替换的版本保留为 Velanto.exe.rollback-tmp）"),
        std::string::npos);
    // Two replacements and one rollback make three starts, each with the program's own path as its
    // only argument.
    EXPECT_EQ(r.started, std::vector<std::vector<std::string>>(3, {exe_.string()}));
    EXPECT_EQ(r.exits, 3);

    // Nothing to go back to now.
    try {
        // Has to be refused before the hand-over: the count of process ends below stays at 3.
        rollback_windows(exe_, r.hand_over());
        ADD_FAILURE() << "a second rollback went through";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "没有可回退的上一版本");
    }
    EXPECT_EQ(r.exits, 3);

    // The next start-up removes the leftover.
    WindowsInstaller().clean_leftovers();
    EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("B")}}));
}

// The second round builds on the first. It begins with OLD as the running program and the first
// round's leftover still in place, and then makes the removal of that leftover fail. The rollback
// has to succeed all the same.
TEST_F(WindowsInstall, ARollbackReplacesAStaleRollbackTmp) {
    write_program(exe_.string() + ".old", "OLD");
    std::ofstream(exe_.string() + ".rollback-tmp") << "left by an interrupted rollback";
    for (const bool removal_fails : {false, true}) {
        SCOPED_TRACE(removal_fails ? "its removal fails" : "removed");
        if (removal_fails) {
            write_program(exe_.string() + ".old", "OLD");
            override_install_file_ops(FailingOps{"remove", 1}.ops());
        }
        Recorder r;
        rollback_windows(exe_, r.hand_over());
        EXPECT_EQ(read_text(exe_), text("OLD"));
        // In round one A runs and is moved aside. In round two the running program is already OLD,
        // so OLD is moved over the leftover A. Finding A there in round two would mean that the
        // leftover had not been replaced.
        EXPECT_EQ(read_text(exe_.string() + ".rollback-tmp"), text(removal_fails ? "OLD" : "A"));
        EXPECT_FALSE(fs::exists(exe_.string() + ".old"));
    }
}

// Between two files on different volumes a rename fails: the content, time and permission bits
// are copied, then the package is deleted.
TEST_F(WindowsInstall, AcrossVolumesThePackageIsCopied) {
    const fs::path pkg = package("B");
    // Mode 0750 differs from the 0744 that the package was written with, so the check below can
    // tell copied bits from default ones.
    fs::permissions(pkg, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec |
                             fs::perms::group_read | fs::perms::group_exec);
    // Fifty hours back, so a copy that took the current time would be noticed.
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(50);
    fs::last_write_time(pkg, stamp);
    // The package's rename is the second one (after <exe> to <exe>.old).
    override_install_file_ops(FailingOps{"rename", 2, std::errc::cross_device_link}.ops());
    Recorder r;
    replace_windows(exe_, pkg, r.hand_over());
    EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("B")}, {"Velanto.exe.old", text("A")}}));
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_EQ(fs::last_write_time(exe_), stamp);
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::owner_exec | fs::perms::group_read |
                                                  fs::perms::group_exec);
    EXPECT_EQ(r.exits, 1);
}

// Whatever step fails, the installation is as it was: the running version in its place and
// the package where it was. Only an earlier .old, deleted first, is gone for good.
TEST_F(WindowsInstall, AFailedReplacementLeavesTheInstallationAsItWas) {
    // The fault picks the file operation that fails, numbered in the order the replacement makes
    // them: rename 1 is the running file to .old, rename 2 the package into place. The last case
    // injects no file failure and lets the start fail instead.
    const struct {
        const char* step;
        FailingOps fault;
        bool start_fails;
        bool old_kept;  // the earlier .old survives (it is deleted first)
    } cases[] = {
        {"deleting the earlier .old", {"remove", 1}, false, true},
        {"renaming the running file", {"rename", 1}, false, false},
        {"moving the package", {"rename", 2}, false, false},
        {"copying across volumes", {"copy", 1}, false, false},
        {"starting the new version", {"none", 0}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        // Written anew because most cases delete it. The running program needs no such renewal:
        // every case has to leave A in place, and the next one relies on it.
        write_program(exe_.string() + ".old", "OLD");
        const fs::path pkg = package("B");
        FailingOps fault = c.fault;
        // Chosen by the text of the step, so this string has to change together with the one in
        // the table.
        if (std::string(c.step) == "copying across volumes") {
            // The package's rename reports another volume, then the copy fails.
            const InstallFileOps copy_fails = fault.ops();
            InstallFileOps ops = copy_fails;
            // Fails by source path and not by count: only moving the package reports another
            // volume, while the renames that set the running file aside and bring it back are
            // real. The injected copy failure stays in the seam beside it.
            ops.rename = [real = system_file_ops().rename, pkg](const fs::path& from,
                                                                const fs::path& to) {
                if (from == pkg)
                    throw fs::filesystem_error("injected", from,
                                               std::make_error_code(std::errc::cross_device_link));
                real(from, to);
            };
            override_install_file_ops(ops);
        } else {
            override_install_file_ops(fault.ops());
        }
        Recorder r;
        r.start_fails = c.start_fails;
        // This type covers both the file system errors, which derive from it, and the error of the
        // failing start.
        EXPECT_THROW(replace_windows(exe_, pkg, r.hand_over()), std::system_error);
        Tree expected{{"Velanto.exe", text("A")}};
        // Only where that first deletion itself fails is the earlier version still there.
        if (c.old_kept) expected["Velanto.exe.old"] = text("OLD");
        EXPECT_EQ(tree_of(app_), expected);
        // When the start fails, the package has already been moved into place, so it must have
        // been moved back here.
        EXPECT_EQ(read_text(pkg), text("B"));
        EXPECT_EQ(r.exits, 0);
        override_install_file_ops(std::nullopt);
    }
}

TEST_F(WindowsInstall, AFailedRollbackRenameIsUndone) {
    const struct {
        const char* step;
        // Rename 1 takes the running file to .rollback-tmp, rename 2 takes .old to the program's
        // name.
        int failing_rename;
    } cases[] = {{"moving the running file aside", 1}, {"putting the previous version back", 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        write_program(exe_.string() + ".old", "OLD");
        override_install_file_ops(FailingOps{"rename", c.failing_rename}.ops());
        Recorder r;
        EXPECT_THROW(rollback_windows(exe_, r.hand_over()), std::system_error);
        // The same tree for both cases. After the first failure nothing had moved. After the
        // second the running file had, and a third rename, which the seam lets through, brought it
        // back.
        EXPECT_EQ(tree_of(app_),
                  (Tree{{"Velanto.exe", text("A")}, {"Velanto.exe.old", text("OLD")}}));
        EXPECT_EQ(r.exits, 0);
    }
    // A start that fails after the swap keeps the swap: the previous version is what runs next.
    override_install_file_ops(std::nullopt);
    Recorder r;
    r.start_fails = true;
    // Unlike a replacement, whose failed start is undone, the rollback stays in effect and the
    // error still reaches the caller. The process does not end.
    EXPECT_THROW(rollback_windows(exe_, r.hand_over()), std::system_error);
    EXPECT_EQ(tree_of(app_),
              (Tree{{"Velanto.exe", text("OLD")}, {"Velanto.exe.rollback-tmp", text("A")}}));
    EXPECT_EQ(r.exits, 0);
}

TEST_F(WindowsInstall, PublisherCheck) {
    constexpr std::uint32_t BAD_DIGEST = 0x80096010;
    constexpr std::uint32_t REVOKED = 0x800B010C;
    constexpr std::uint32_t EXPIRED = 0x800B0101;
    // A null signer or key leaves that field at its default, which stands for a certificate that
    // could not be read.
    const auto verdict = [](std::uint32_t status, const char* signer, const char* key) {
        TrustVerdict v;
        v.status = status;
        if (signer) v.signer = signer;
        if (key) v.signer_key = key;
        return v;
    };
    constexpr char OURS[] = "CN=Velanto, O=Velanto";
    const TrustVerdict unsigned_file = verdict(TRUST_NO_SIGNATURE, nullptr, nullptr);
    const TrustVerdict ours = verdict(0, OURS, "key-ours");
    const TrustVerdict theirs = verdict(0, "CN=Someone Else", "key-theirs");
    const std::string kept = "；已保留现有版本";
    // The key decides and not the name: a renewed certificate with another name but the same key
    // passes, and our name with another key is refused. An unsigned running program offers no key
    // to compare with. A development run then accepts even a stranger's signature, while a
    // packaged program refuses even ours.
    const struct {
        const char* name;
        TrustVerdict running;
        TrustVerdict package;
        std::optional<TrustVerdict> package_offline;  // the answer without revocation
        std::string refusal;                          // empty: accepted
        bool packaged = false;                        // the running program is the packaged one
    } cases[] = {
        {"both unsigned", unsigned_file, unsigned_file, {}, ""},
        {"unsigned running, signed package", unsigned_file, theirs, {}, ""},
        {"unsigned running, broken signature",
         unsigned_file,
         verdict(BAD_DIGEST, "CN=X", "key-x"),
         {},
         "更新包签名校验未通过：坏签名 (0x80096010)" + kept},
        {"unsigned packaged program", unsigned_file, ours, {},
         "更新包签名校验未通过：当前版本是未签名的打包程序，无法确认更新包的发布方" + kept, true},
        {"same key", ours, ours, {}, "", true},
        {"same key, the certificate renewed under a new name", ours,
         verdict(0, "CN=Velanto Ltd", "key-ours"), {}, "", true},
        {"running signature expired, same key", verdict(EXPIRED, OURS, "key-ours"), ours, {}, ""},
        {"unsigned package",
         ours,
         unsigned_file,
         {},
         "更新包签名校验未通过：未签名 (0x800B0100)" + kept},
        {"another key under our name",
         ours,
         verdict(0, OURS, "key-theirs"),
         {},
         "更新包的签名证书与当前版本的不是同一密钥（当前版本=CN=Velanto, O=Velanto；更新包=CN=Velanto, O=Velanto）" +
             kept,
         true},
        {"another signer",
         ours,
         theirs,
         {},
         "更新包的签名证书与当前版本的不是同一密钥（当前版本=CN=Velanto, O=Velanto；更新包=CN=Someone Else）" +
             kept},
        {"revoked",
         ours,
         verdict(REVOKED, OURS, "key-ours"),
         {},
         "更新包签名校验未通过：坏签名 (0x800B010C)" + kept},
        {"revocation server offline", ours, verdict(TRUST_REVOCATION_OFFLINE, OURS, "key-ours"), ours, ""},
        {"offline, and broken without it", ours, verdict(TRUST_REVOCATION_OFFLINE, OURS, "key-ours"),
         verdict(BAD_DIGEST, OURS, "key-ours"), "更新包签名校验未通过：坏签名 (0x80096010)" + kept},
        {"running certificate unreadable",
         verdict(0, nullptr, nullptr),
         ours,
         {},
         "更新包签名校验未通过：无法读取当前版本的签名证书" + kept},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeTrust trust;
        // The running program is asked about without revocation and the package with it, so each
        // verdict goes into the table that will be read. An entry in the wrong table would be
        // passed over, and the default answer used.
        trust.without_revocation["Velanto.exe"] = c.running;
        trust.with_revocation["pkg.exe"] = c.package;
        // This second answer is read only after the first one said that revocation could not be
        // checked. For a revoked package the expected message carries the first status, so no
        // second question may replace it.
        if (c.package_offline) trust.without_revocation["pkg.exe"] = *c.package_offline;
        const WinTrustApi api = trust.api();
        // Stays empty when nothing is thrown, which is how the table marks an accepted package.
        std::string refusal;
        try {
            check_package_signature(&api, exe_, root_ / "pkg.exe", c.packaged);
        } catch (const UpdateError& e) {
            refusal = e.what();
        }
        EXPECT_EQ(refusal, c.refusal);
        if (c.package_offline) {
            // The package is judged completely, with and then without revocation, before the
            // running program is looked at.
            EXPECT_EQ(trust.calls,
                      (std::vector<std::string>{"pkg.exe+revocation", "pkg.exe", "Velanto.exe"}));
        }
    }
    try {
        // Without any signature functions the check refuses and does not skip itself.
        check_package_signature(nullptr, exe_, root_ / "pkg.exe", true);
        ADD_FAILURE() << "accepted without any way to check";
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "更新包签名校验未通过：此系统无法校验 Authenticode 签名" + kept);
    }
}

// ---- the installer as the orchestrator calls it ----

struct Steps {
    // Both kinds of call go into one list, so that their order can be checked as well.
    std::vector<std::string> calls;
    std::function<void()> on_prepare;

    // The functions refer to this object, so it has to outlive the installation. on_prepare is
    // looked up when the step runs and may be left empty.
    RestartSteps restart_steps() {
        RestartSteps s;
        s.prepare_restart = [this](const std::string& v) {
            calls.push_back("prepare " + v);
            if (on_prepare) on_prepare();
        };
        s.discard_pending_state = [this](const std::string& v) { calls.push_back("discard " + v); };
        return s;
    }
};

TEST_F(WindowsInstall, ApplyChecksBeforeItSwaps) {
    FakeTrust trust;  // everything signed by the publisher
    const WinTrustApi api = trust.api();
    const struct {
        const char* name;
        int selftest_exit;
        std::string message;
    } cases[] = {
        {"self-test fails", 1, "更新包预检未通过：预检未通过（退出码 1）；已保留现有版本"},
        {"self-test hangs", -1, "更新包预检未通过：预检超时（1s）；已保留现有版本"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pkg = package("B", c.selftest_exit);
        // A negative exit code marks the hanging case. Rewriting the file keeps its mode, so it
        // can still be started. The exec turns the shell into the sleep itself, leaving a single
        // process to stop when the time is up.
        if (c.selftest_exit < 0)
            std::ofstream(pkg, std::ios::trunc) << "#!/bin/sh\nexec sleep 60\n";
        Steps steps;
        WindowsInstallOptions options;
        options.trust = &api;
        // Far below the 60 seconds of the sleeping program, and the number that the expected
        // message names.
        options.selftest_timeout_s = 1;
        Recorder r;
        options.hand_over = r.hand_over();
        try {
            // The digest is taken after the package got its final content, so the installation
            // gets past the digest check and reaches the self-test.
            apply_windows(steps.restart_steps(), pkg, "1.2.0", hash_file(pkg), options);
            ADD_FAILURE() << "installed";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // Neither prepared nor discarded: a failed check must come before anything is recorded.
        EXPECT_TRUE(steps.calls.empty());
        // The private copy and its directory are gone again too, otherwise the tree would show
        // them.
        EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("A")}}));
        EXPECT_TRUE(fs::exists(pkg));
    }

    // A package from another publisher never runs, not even its self-test, whatever name its
    // certificate bears. The check reads the copy, which bears the program's name.
    trust.without_revocation["Velanto.exe"] = {0, "CN=Velanto", "key-velanto"};
    // The running program and the copy have the same file name, so the fake tells them apart only
    // by the table: the copy is asked about with revocation. The signers have equal names and
    // different keys.
    trust.with_revocation["Velanto.exe"] = {0, "CN=Velanto", "key-other"};
    const WinTrustApi signed_api = trust.api();
    int selftests = 0;
    WindowsInstallOptions options;
    options.trust = &signed_api;
    // Takes the place of the real child process and counts how often a self-test was asked for.
    options.run_selftest_child = [&](const ChildSpec&, double) {
        ++selftests;
        return ChildResult{};
    };
    Steps steps;
    const fs::path pkg = package("B");
    EXPECT_THROW(apply_windows(steps.restart_steps(), pkg, "1.2.0", hash_file(pkg), options),
                 UpdateError);
    EXPECT_EQ(selftests, 0);
    EXPECT_TRUE(steps.calls.empty());
    // The first file whose signature was asked for is the private copy beside the program, not the
    // downloaded package.
    EXPECT_EQ(trust.files.front(), program_staging_dir(exe_) / "Velanto.exe");
    EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("A")}}));

    // The system's installer checks signatures with the system's calls; where there are none
    // (this machine), no package passes.
    try {
        make_system_installer("win32")->install(steps.restart_steps(),
                                                InstallRequest{pkg, "1.2.0", hash_file(pkg), std::nullopt});
        ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(),
                     "更新包签名校验未通过：此系统无法校验 Authenticode 签名；已保留现有版本");
    }
    EXPECT_TRUE(steps.calls.empty());

    // A development run installs nothing.
    override_packaged_app(false);
    try {
        apply_windows(steps.restart_steps(), pkg, "1.2.0", hash_file(pkg), options);
        ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "当前为开发运行（非打包产物），不支持应用内更新");
    }
    // The refusal of a development run comes before the self-test as well.
    EXPECT_EQ(selftests, 0);
}

// The package is checked and run only as a copy alone in a directory of its own, never in the
// download directory, where the server chose the names of the files beside it.
TEST_F(WindowsInstall, OnlyAPrivateCopyOfTheVerifiedPackageIsCheckedAndRun) {
    const fs::path pkg = package("B");
    // Windows looks for libraries in the directory of the program it starts, so a file with such a
    // name beside the package could be loaded by its self-test.
    std::ofstream(pkg.parent_path() / "version.dll") << "a library the server placed";
    const fs::path staging = program_staging_dir(exe_);
    FakeTrust trust;
    const WinTrustApi api = trust.api();
    std::vector<std::string> ran;
    WindowsInstallOptions options;
    options.trust = &api;
    options.run_selftest_child = [&](const ChildSpec& child, double) {
        ran.push_back(child.argv.at(0));
        // Checked while the self-test would be running, because the copy leaves this directory
        // when it is moved into place. The exact tree also shows that the library beside the
        // package was not taken along.
        EXPECT_EQ(tree_of(staging), (Tree{{"Velanto.exe", text("B")}}));
        EXPECT_EQ(fs::status(staging).permissions(), fs::perms::owner_all);
        // The mask drops special bits such as setuid. The package was written with mode 0744 and
        // the copy has 0755, so the copy gets a mode of its own and does not inherit one.
        EXPECT_EQ(fs::status(child.argv.at(0)).permissions() & fs::perms::all,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec);
        // A default result counts as a passed self-test, so the installation goes on to the swap.
        return ChildResult{};
    };
    Recorder r;
    options.hand_over = r.hand_over();
    Steps steps;
    apply_windows(steps.restart_steps(), pkg, "1.2.0", hash_file(pkg), options);
    EXPECT_EQ(ran, std::vector<std::string>{(staging / "Velanto.exe").string()});
    EXPECT_EQ(trust.files.front(), staging / "Velanto.exe");
    EXPECT_EQ(read_text(exe_), text("B"));
    EXPECT_EQ(r.exits, 1);
}

TEST_F(WindowsInstall, ACopyThatIsNotTheVerifiedPackageIsNeverRun) {
    const fs::path staging = program_staging_dir(exe_);
    const struct {
        const char* name;
        // Runs after the digest was taken, so a package that is removed here could still be
        // hashed.
        std::function<void(const fs::path& pkg)> arrange;
        std::string digest_of;  // the content whose digest the manifest named; empty: the package's
        std::string refusal;    // its beginning
    } cases[] = {
        {"changed since its download", [](const fs::path&) {}, "another package",
         "更新包与清单不符（sha256 实际 "},
        {"gone", [](const fs::path& pkg) { fs::remove(pkg); }, "",
         "无法复制更新包到暂存目录 " + staging.string() + ": "},
        {"a program directory open to other users",
         [this](const fs::path&) {
             fs::permissions(app_, fs::perms::others_write, fs::perm_options::add);
         },
         "", "程序所在目录 " + app_.string() + " 可被其他用户写入"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path pkg = package("B");
        // For the first case the digest belongs to the text "another package", while the file
        // holds program B. The file need not be touched to look changed.
        const std::string digest = c.digest_of.empty()
                                       ? hash_file(pkg)
                                       : sha256_hex(c.digest_of);
        c.arrange(pkg);
        FakeTrust trust;
        const WinTrustApi api = trust.api();
        int selftests = 0;
        WindowsInstallOptions options;
        options.trust = &api;
        options.run_selftest_child = [&](const ChildSpec&, double) {
            ++selftests;
            return ChildResult{};
        };
        Steps steps;
        try {
            apply_windows(steps.restart_steps(), pkg, "1.2.0", digest, options);
            ADD_FAILURE() << "installed";
        } catch (const UpdateError& e) {
            // Compares only the beginning, since the rest holds an actual digest or a system error
            // text.
            EXPECT_EQ(std::string(e.what()).rfind(c.refusal, 0), 0u) << e.what();
        }
        EXPECT_EQ(selftests, 0);
        // The refusal comes before the signature is asked for, not only before the self-test.
        EXPECT_TRUE(trust.calls.empty());
        EXPECT_TRUE(steps.calls.empty());
        // Takes back what the last case added and changes nothing after the others.
        fs::permissions(app_, fs::perms::others_write, fs::perm_options::remove);
        EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("A")}}));
    }
}

TEST_F(WindowsInstall, ApplyWritesTheStateBeforeTheSwapAndWithdrawsItWhenUndone) {
    FakeTrust trust;
    const WinTrustApi api = trust.api();
    WindowsInstallOptions options;
    options.trust = &api;
    Recorder r;
    options.hand_over = r.hand_over();
    Steps steps;
    // The copy's directory lies directly in the program's directory, so it shows as one entry of
    // that tree.
    const std::string staging = program_staging_dir(exe_).filename().string();
    steps.on_prepare = [&] {
        // When the state is recorded, the copy has already been made but the swap has not begun: A
        // is in place and there is no .old.
        EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("A")}, {staging, DIRECTORY}}));
    };

    // The move into place fails: undone, the record withdrawn, the first failure attached.
    override_install_file_ops(FailingOps{"rename", 2}.ops());
    const fs::path pkg = package("B");
    try {
        apply_windows(steps.restart_steps(), pkg, "1.2.0", hash_file(pkg), options);
        ADD_FAILURE() << "installed";
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("替换程序文件失败（已复原）：", 0), 0u) << e.what();
        EXPECT_NE(std::string(e.what()).find("injected"), std::string::npos);
        // The first failure travels inside the thrown error, whose actual type then also derives
        // from std::nested_exception. The cast finds that part, and rethrowing it must give the
        // original file system error.
        const auto* nested = dynamic_cast<const std::nested_exception*>(&e);
        ASSERT_NE(nested, nullptr);
        EXPECT_THROW(nested->rethrow_nested(), fs::filesystem_error);
    }
    // The record is withdrawn with the same version that was prepared. Otherwise the state would
    // name a version that was never installed.
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"prepare 1.2.0", "discard 1.2.0"}));
    EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("A")}}));
    EXPECT_TRUE(fs::exists(pkg));

    override_install_file_ops(std::nullopt);
    steps.calls.clear();
    // The same package can be used again, because only its copy was ever moved.
    apply_windows(steps.restart_steps(), pkg, "1.2.0", hash_file(pkg), options);
    EXPECT_EQ(steps.calls, (std::vector<std::string>{"prepare 1.2.0"}));
    // The copy moved into place; its empty directory is left to the next start-up.
    EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("B")},
                                   {"Velanto.exe.old", text("A")},
                                   {staging, DIRECTORY}}));
    EXPECT_TRUE(fs::is_empty(app_ / staging));
    // The download stays where it was, unlike in a direct call of replace_windows with the package
    // itself.
    EXPECT_EQ(read_text(pkg), text("B"));
    EXPECT_EQ(r.exits, 1);
}

// ---- end to end: AgentUpdater, a package from the room server, the real process end ----

class WindowsApplyEndToEnd : public WindowsInstall {
  protected:
    void SetUp() override {
        WindowsInstall::SetUp();
        ASSERT_TRUE(publish_.isValid());
        std::error_code ec;
        // Removes what an earlier test downloaded, so that each test starts with an empty download
        // directory.
        fs::remove_all(updates_dir(), ec);
        RoomServer::Options o;
        o.updates_dir = fs::path(publish_.path().toStdString());
        server_ = std::make_unique<RoomServer>(o);
    }

    // Publishes version 1.2.0 whose package is the stand-in program "B".
    void publish(int selftest_exit) {
        // The exit code is part of the program's text, so only a package published with 0 equals
        // text("B").
        const std::string bytes = program_text("B", selftest_exit);
        publish_release(fs::path(publish_.path().toStdString()), "1.2.0", "windows-x64", "pkg.exe",
                        bytes, "");
    }

    // An updater holding the downloaded package ready, with the Windows installer; the package
    // is made executable, as Windows needs no mode bit to run it.
    std::unique_ptr<AgentUpdater> ready_updater(std::function<void()> on_before_restart = {}) {
        AgentUpdater::Callbacks c;
        // Holds the log itself and not the fixture's member, so events keep going to the log that
        // was current when the updater was made. A test that wants a new log has to replace the
        // member before calling this.
        c.emit_fn = [log = events_](const UpdateEvent& e) { log->put(to_json(e)); };
        c.safety_ok = [] { return true; };
        c.server_url_fn = [url = server_->http_url()] { return url; };
        c.on_before_restart = std::move(on_before_restart);
        AgentUpdater::Options o;
        o.app_version = "1.1.1";
        o.platform_key = "windows-x64";
        WindowsInstallOptions options;
        // Points to a member of the fixture, which outlives the updaters that the tests hold as
        // local variables.
        options.trust = &trust_api_;
        options.selftest_timeout_s = 5;
        o.installer = std::make_shared<WindowsInstaller>(options);
        auto u = std::make_unique<AgentUpdater>(c, o);
        u->check_and_download(true);
        // A fatal assertion cannot be used in a function that returns a value, so the next line
        // checks again before it reads the path.
        EXPECT_TRUE(u->ready());
        if (u->ready())
            fs::permissions(u->ready()->path, fs::perms::owner_exec, fs::perm_options::add);
        return u;
    }

    std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
    FakeTrust trust_;
    // Its functions point to trust_, which therefore has to be declared before it. Members are
    // constructed in the order of their declaration.
    WinTrustApi trust_api_ = trust_.api();
    QTemporaryDir publish_;
    std::unique_ptr<RoomServer> server_;
};

TEST_F(WindowsApplyEndToEnd, FailuresReachTheUserAndChangeNothing) {
    const struct {
        const char* name;
        bool packaged;
        std::string message;
    } cases[] = {
        {"self-test fails", true, "更新包预检未通过：预检未通过（退出码 1）；已保留现有版本"},
        {"development run", false, "当前为开发运行（非打包产物），不支持应用内更新"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The self-test would fail in both cases, yet the development run reports its own message:
        // that condition is tested first.
        publish(1);
        override_packaged_app(c.packaged);
        // A new log for each case, so that the front event below belongs to this updater and not
        // to the case before.
        events_ = std::make_shared<EventLog>();
        const auto u = ready_updater();
        ASSERT_TRUE(u->apply());
        // apply() returning true means only that the installation was begun. The failure arrives
        // later as an event, so the test has to wait for it.
        ASSERT_TRUE(events_->wait_for_count("update_failed", 1));
        const Json failed = events_->of("update_failed").front();
        EXPECT_EQ(failed["message"], c.message);
        // The failed event still names the ready version, and the updater keeps the package, so
        // the user can try again.
        EXPECT_EQ(failed["ready"]["version"], "1.2.0");
        EXPECT_EQ(tree_of(app_), (Tree{{"Velanto.exe", text("A")}}));
        EXPECT_FALSE(fs::exists(state_path()));
        EXPECT_TRUE(u->ready());
    }
}

// A check keeps in the download directory only the package that the manifest names for this
// system, and nothing once the running version is the latest.
TEST_F(WindowsApplyEndToEnd, AChecksLeavesOnlyThePackageItNamesInTheDownloadDirectory) {
    // Filled before the check with each kind of entry it may meet: a directory, an unlisted file,
    // a partial download and a link.
    const fs::path dir = updates_dir();
    fs::create_directories(dir / "a directory");
    std::ofstream(dir / "version.dll") << "placed by an earlier manifest";
    std::ofstream(dir / "pkg.exe.part") << "an interrupted download";
    std::ofstream(root_ / "outside.txt") << "kept";
    fs::create_symlink(root_ / "outside.txt", dir / "link.dll");  // the link goes, not its target
    publish(0);
    const auto u = ready_updater();
    // Directories are left alone, while the file, the partial download and the link are gone. The
    // listed package was fetched by the same check.
    EXPECT_EQ(tree_of(dir), (Tree{{"a directory", DIRECTORY}, {"pkg.exe", text("B")}}));
    EXPECT_EQ(read_text(root_ / "outside.txt"), "kept");
    EXPECT_NE(log_text().find("INFO  已删除下载目录中清单未列出的文件: version.dll"),
              std::string::npos);

    AgentUpdater::Options o;
    // Equal to the published version, so the check finds nothing newer and the package fetched
    // above goes as well.
    o.app_version = "1.2.0";
    o.platform_key = "windows-x64";
    AgentUpdater::Callbacks c;
    c.emit_fn = [](const UpdateEvent&) {};
    c.safety_ok = [] { return true; };
    c.server_url_fn = [url = server_->http_url()] { return url; };
    AgentUpdater(c, o).check_and_download(true);
    EXPECT_EQ(tree_of(dir), (Tree{{"a directory", DIRECTORY}}));
}

// The real thing: the state record is on disk before the swap, the new version starts detached
// in the program's directory without the launcher's variables, and the process ends with 0.
TEST_F(WindowsApplyEndToEnd, ASuccessfulInstallationHandsOverAndEnds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the race checker cannot follow threads started in a forked death-test child";
#endif
    publish(0);
    // The callback runs in the child process of the death test, where a failed expectation would
    // not reach the parent. It prints its finding to the error output, which the exit check below
    // matches against the text for the right order.
    const auto u = ready_updater([this] {
        const bool recorded = fs::exists(state_path()) && read_text(exe_) == text("A");
        std::fputs(recorded ? "before restart: recorded, not yet swapped\n"
                            : "before restart: wrong order\n",
                   stderr);
    });
    ::setenv(std::string(LAUNCHER_LEGACY_VARIABLE).c_str(), "private", 1);
    // The child has to outlive apply(), which returns before the installation is done, so it
    // sleeps until the installer ends the process with 0. The parent sees nothing of the child's
    // memory and checks the result on disk.
    EXPECT_EXIT(
        {
            u->apply();
            for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
        },
        ::testing::ExitedWithCode(0), "before restart: recorded, not yet swapped");
    ::unsetenv(std::string(LAUNCHER_LEGACY_VARIABLE).c_str());

    EXPECT_EQ(read_text(exe_), text("B"));
    EXPECT_EQ(read_text(exe_.string() + ".old"), text("A"));
    // Written by the child. The new version is recorded together with the one it replaced, and it
    // is not yet confirmed.
    const Json state = Json::parse(read_text(state_path()));
    EXPECT_EQ(state["applied_version"], "1.2.0");
    EXPECT_EQ(state["previous_version"], "1.1.1");
    EXPECT_EQ(state["confirmed"], false);

    const fs::path started = app_ / "started-B.txt";
    // The new program runs detached and nobody waits for it, so its notes are polled for: 1000
    // rounds of 20 ms, at most about 20 seconds.
    for (int i = 0; i < 1000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string seen = read_text(started);
    // The first line is the program's working directory, the rest its environment. The value set
    // for the launcher's variable above must not appear there.
    EXPECT_EQ(seen.substr(0, seen.find('\n')), app_.string());
    EXPECT_EQ(seen.find("private"), std::string::npos);
}

// The start-up gate's and the user's rollback reach rollback_windows through the system's installer.
TEST_F(WindowsApplyEndToEnd, TheSystemInstallersRollbackHandsOverAndEnds) {
    // The previous version to go back to. Without it the rollback would be refused and the process
    // would not end with 0.
    write_program(exe_.string() + ".old", "OLD");
    // The empty pattern accepts whatever the child prints, so only the exit code counts.
    EXPECT_EXIT(perform_rollback(*make_system_installer("win32")), ::testing::ExitedWithCode(0), "");
    // Looks at one entry and not the whole tree, because the started program may or may not have
    // written its notes by now.
    EXPECT_EQ(tree_of(app_).at("Velanto.exe.rollback-tmp"), text("A"));
    const fs::path started = app_ / "started-OLD.txt";
    for (int i = 0; i < 1000 && !fs::exists(started); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(started));
    // SetUp removed the state file, so this record comes from the rollback itself: the version it
    // went back to counts as confirmed at once, unlike a newly installed one.
    EXPECT_EQ(Json::parse(read_text(state_path()))["confirmed"], true);
}

}  // namespace
