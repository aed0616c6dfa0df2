// The beep, "打开日志" and the standard-error silencing on each system: Windows calls through
// fakes, helper programs as fake executables on a PATH of their own.
#include "gui_fixture.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

#include "agent/system/beep.h"
#include "gui/platform/open_log.h"
#include "gui/platform/stderr_silence.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

// Fake helper programs that write their arguments, one a line, to <dir>/<name>.args. PATH holds
// only their directory, so a tool the test did not make is absent whatever the machine has.
class FakeTools {
public:
    // The member initialiser saves PATH before the body replaces it. The destructor writes that
    // copy back, so programs started later find their tools again.
    explicit FakeTools(const QStringList& names) : old_path_(qgetenv("PATH")) {
        for (const auto& name : names) {
            const QString path = dir_.filePath(name);
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            // The script writes its arguments to a .tmp file and then renames it. A rename makes
            // the .args file appear in one step with its full content, which args_of() relies on
            // because it reads as soon as the file exists.
            f.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"%1.tmp\" && mv \"%1.tmp\" \"%1.args\"\n")
                        .arg(path)
                        .toUtf8());
            f.close();
            // A program is only found on PATH and started when it has the execute bit.
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // The one real tool the fakes themselves use.
        const QString mv = QStandardPaths::findExecutable(QStringLiteral("mv"));
        // mv has to be looked up while the old PATH is still in force; after the next line only
        // this link leads to it.
        EXPECT_TRUE(QFile::link(mv, dir_.filePath(QStringLiteral("mv")))) << mv.toStdString();
        qputenv("PATH", dir_.path().toUtf8());
    }
    ~FakeTools() { qputenv("PATH", old_path_); }

    // The arguments the tool was started with, once it has run.
    QStringList args_of(const QString& name) const {
        const QString path = dir_.filePath(name + ".args");
        // The helper runs as a process of its own, so its file may come late. After the 5 s
        // time-out the marker text is returned, which matches no expected argument list and reads
        // clearly in the failure message.
        if (!wait_for([&] { return QFile::exists(path); })) return {QStringLiteral("<never ran>")};
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
        // Each argument ends in a line feed, so "a\nb\n" splits into "a", "b" and an empty last
        // piece, which is dropped here.
        lines.removeLast();
        return lines;
    }
    // Looks once and does not wait, unlike args_of().
    bool ran(const QString& name) const { return QFile::exists(dir_.filePath(name + ".args")); }
    // Needed before a second run of the same tool is checked: args_of() would otherwise find the
    // earlier record and return it at once.
    void forget(const QString& name) const { QFile::remove(dir_.filePath(name + ".args")); }

private:
    QByteArray old_path_;
    QTemporaryDir dir_;
};

QString native(const std::filesystem::path& p) { return QString::fromStdString(p.string()); }

}  // namespace

TEST(Beep, WindowsFallsBackToMessageBeepMacPlaysAfplayOthersHaveNone) {
    std::vector<std::string> calls;
    int beep_result = 1;
    // The fakes capture by reference, so changing beep_result below changes what the already built
    // beep function gets back.
    WinBeepApi api{[&](std::uint32_t hz, std::uint32_t ms) {
                       calls.push_back("Beep " + std::to_string(hz) + " " + std::to_string(ms));
                       return beep_result;
                   },
                   [&](std::uint32_t sound) {
                       calls.push_back("MessageBeep " + std::to_string(sound));
                       return 1;
                   }};
    BeepFn windows = make_beep_fn("win32", &api);
    ASSERT_TRUE(windows);
    windows();
    // Zero from Beep means failure. The first call therefore logs only "Beep 1400 120", while the
    // second logs the same line and then "MessageBeep 0", three entries in all.
    beep_result = 0;
    windows();
    EXPECT_EQ(calls, (std::vector<std::string>{"Beep 1400 120", "Beep 1400 120", "MessageBeep 0"}));

    EXPECT_FALSE(make_beep_fn("linux", nullptr));
    EXPECT_FALSE(make_beep_fn()) << "no beep on this system";

    FakeTools tools({"afplay"});
    BeepFn mac = make_beep_fn("darwin", nullptr);
    ASSERT_TRUE(mac);
    mac();
    EXPECT_EQ(tools.args_of("afplay"), QStringList{"/System/Library/Sounds/Glass.aiff"});
    // Replaces the PATH that FakeTools set. Its destructor still puts the original one back at the
    // end of the test.
    qputenv("PATH", "/nonexistent");
    mac();  // a player that cannot start is ignored
}

TEST(OpenLog, EachSystemShowsTheFolderOrTheFileAndTheFolderIsCreatedFirst) {
    QTemporaryDir root;
    // Neither "a" nor "a/logs" exists yet, so the directory check after the first call shows that
    // the call made both levels.
    const std::filesystem::path file = root.path().toStdString() + "/a/logs/agent.log";
    const std::filesystem::path folder = file.parent_path();
    FakeTools tools({"xdg-open", "open", "explorer"});
    std::vector<std::filesystem::path> shell_calls;
    // ShellExecuteW reports success with a value above 32: 42 stands for success, and the 2 set
    // further down for an error whose number must appear in the message.
    std::intptr_t shell_result = 42;
    WinShellApi shell{[&](const std::filesystem::path& p) {
        shell_calls.push_back(p);
        return shell_result;
    }};

    // An empty optional means the location was shown; a failure comes back as its text.
    EXPECT_EQ(open_log_location(file, "linux", nullptr), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(tools.args_of("xdg-open"), QStringList{native(folder)});

    // No log file yet.
    EXPECT_EQ(open_log_location(file, "darwin", nullptr), std::nullopt);
    EXPECT_EQ(tools.args_of("open"), QStringList{native(folder)});
    EXPECT_EQ(open_log_location(file, "win32", &shell), std::nullopt);
    EXPECT_EQ(shell_calls, std::vector<std::filesystem::path>{folder});
    EXPECT_FALSE(tools.ran("explorer"));
    shell_result = 2;
    EXPECT_EQ(open_log_location(file, "win32", &shell), "ShellExecuteW 失败（错误 2）");

    // With the file: shown selected.
    QFile(native(file)).open(QIODevice::WriteOnly);
    // The "open" record of the folder run is still there and would satisfy the wait for the next
    // one.
    tools.forget("open");
    EXPECT_EQ(open_log_location(file, "win32", &shell), std::nullopt);
    EXPECT_EQ(tools.args_of("explorer"), (QStringList{"/select,", native(file)}));
    // Still the two folder calls from before, the successful one and the failed one: with a file
    // to select, explorer is started and the shell call is not used.
    EXPECT_EQ(shell_calls.size(), 2u);
    EXPECT_EQ(open_log_location(file, "darwin", nullptr), std::nullopt);
    EXPECT_EQ(tools.args_of("open"), (QStringList{"-R", native(file)}));
}

TEST_F(WindowTest, OpenLogShowsAnErrorBoxWhenTheFolderCannotBeShown) {
    start();
    // Made after start(), so the empty PATH covers only the click.
    FakeTools tools({});  // no xdg-open on PATH
    w().btn_open_log()->click();
    ASSERT_EQ(boxes->shown.size(), 1u);
    EXPECT_EQ(boxes->shown[0].kind, BoxKind::Error);
    EXPECT_EQ(boxes->shown[0].title, QStringLiteral("弦汐 Velanto 被控端"));
    const QString text = boxes->shown[0].text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("无法打开日志目录：\n"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n\n日志路径：") + native(app->log_path()))) << text.toStdString();
    // The text must be longer than its fixed parts and the path together, which means a reason
    // stands between them, whatever its wording.
    EXPECT_GT(text.size(), QStringLiteral("无法打开日志目录：\n\n\n日志路径：").size() + native(app->log_path()).size());
}

TEST(StderrSilence, HidesStandardErrorInsideTheScopeAndRestoresItAfter) {
    QTemporaryDir dir;
    const QByteArray path = (dir.path() + "/err.txt").toUtf8();
    const int file = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    // Keeps the real standard error on another descriptor; without it the output of later tests
    // would go on into the file.
    const int original = ::dup(2);
    ::dup2(file, 2);
    {
        StderrSilence silence;
        EXPECT_TRUE(silence.active());
        // One line goes through stdio and one straight to descriptor 2, so the silence has to work
        // on the descriptor itself and not just on the stream.
        std::fputs("hidden\n", stderr);
        ASSERT_EQ(::write(2, "hidden too\n", 11), 11);
    }
    // stderr is unbuffered, so this line reaches the file before descriptor 2 is switched back.
    std::fputs("shown\n", stderr);
    ::dup2(original, 2);
    ::close(original);
    ::close(file);
    EXPECT_EQ(AppHome::read_file(path.toStdString()), "shown\n");
}

TEST(StderrSilence, LeavesStandardErrorAloneWithoutANullDeviceOrADescriptorTwo) {
    std::vector<std::string> calls;
    // Builds a set of descriptor calls that only log themselves. The two results are captured by
    // value because the parameters are gone once the lambda returns, while the log is shared by
    // reference.
    auto fake = [&](int null_fd, int dup_fd) {
        return FdApi{[&calls, null_fd] { calls.push_back("open"); return null_fd; },
                     [&calls, dup_fd](int) { calls.push_back("dup"); return dup_fd; },
                     [&calls](int, int) { calls.push_back("dup2"); return 2; },
                     [&calls](int fd) { calls.push_back("close " + std::to_string(fd)); return 0; }};
    };
    // Opening the null device fails, so nothing may follow: no dup, and no close of a descriptor
    // that was never obtained.
    const FdApi no_null = fake(-1, 9);
    { StderrSilence s(no_null); EXPECT_FALSE(s.active()); }
    EXPECT_EQ(calls, (std::vector<std::string>{"open"}));
    calls.clear();
    // The null device opens as 7 but descriptor 2 cannot be duplicated. The 7 must still be
    // closed, or it would leak.
    const FdApi no_stderr = fake(7, -1);
    { StderrSilence s(no_stderr); EXPECT_FALSE(s.active()); }
    EXPECT_EQ(calls, (std::vector<std::string>{"open", "dup", "close 7"}));
    calls.clear();
    const FdApi works = fake(7, 9);
    { StderrSilence s(works); EXPECT_TRUE(s.active()); }
    // The whole life of an active silence: 7 is opened, standard error is saved as 9, and one dup2
    // redirects and the other restores. Both descriptors are closed only after the second dup2,
    // since restoring needs the saved one.
    EXPECT_EQ(calls, (std::vector<std::string>{"open", "dup", "dup2", "dup2", "close 7", "close 9"}));
}
