// The child-process layer and the self-test runner, with real children: /bin/sh scripts written
// into temporary directories and a probe program that reports what it was given.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/updater/process/child_process.h"
#include "agent/updater/process/child_process_winapi.h"
#include "agent/updater/process/selftest.h"
#include "support/files.h"

using namespace velanto;
namespace fs = std::filesystem;
using fixture::read_text;

namespace {

// Puts the body under a `#!/bin/sh` line, so the file can be started by its own path with no shell
// named in argv. Parent directories come first, which lets a test pass a nested path such as
// bin/velanto-fake-tool.
void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes the file at the end of this statement. The order
    // matters: a file still open for writing can fail to start with ETXTBSY.
    std::ofstream(path, std::ios::binary) << "#!/bin/sh\n" << body << "\n";
    // Without the owner's execute bit a start would fail with EACCES, the case that
    // StartFailuresCarryTheSystemsReason builds from a plain file.
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The probe's "key=value" lines under one key.
std::vector<std::string> values(const std::string& report, const std::string& key) {
    // Matches keep the report's order and its duplicates, so a repeated key such as arg can be
    // compared as a list. An absent key gives an empty vector. The cut is made at the first equals
    // sign: under env, the line "env=BETA=x=y z" yields "BETA=x=y z".
    std::vector<std::string> found;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + "=")) found.push_back(line.substr(key.size() + 1));
    return found;
}

// Compared as a set because the order in which the probe lists its descriptors is of no interest.
// The numbers stay text, "0" rather than 0.
std::set<std::string> fds_of(const std::string& report) {
    const auto fds = values(report, "fd");
    return {fds.begin(), fds.end()};
}

// Waits for a file that a detached child writes; its absence after a generous wait fails.
std::string wait_for_file(const fs::path& path) {
    // A detached child cannot be waited for, so its file is polled for: 1000 tries 20 ms apart,
    // about 20 seconds at most.
    for (int i = 0; i < 1000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_text(path);
}

// A variable set for one test and put back afterwards.
class ScopedEnv {
  public:
    ScopedEnv(std::string_view name, const std::string& value) : name_(name) {
        // The old value is copied before setenv runs, since the pointer from getenv may no longer
        // be valid once the environment changes. A variable that was not set leaves old_
        // disengaged, which is not the same as one set to an empty text.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        ::setenv(name_.c_str(), value.c_str(), 1);
    }
    // A variable that did not exist before is removed again rather than left empty. Locals are
    // destroyed in reverse order, so nested changes to one name unwind to the first value.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_.c_str(), old_->c_str(), 1);
        } else {
            ::unsetenv(name_.c_str());
        }
    }
    // A copy would restore the variable a second time, at the wrong moment. Deleting the copy also
    // leaves the class without a move, so containers must build the objects in place.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    // An owned string, because getenv and setenv need a terminating NUL, which a string_view does
    // not promise, and because the destructor needs the name later.
    std::string name_;
    std::optional<std::string> old_;
};

// A descriptor this process holds without close-on-exec: no child may inherit it.
class LeakyFd {
  public:
    LeakyFd() : fd_(::open("/dev/null", O_RDONLY)) {}
    ~LeakyFd() { ::close(fd_); }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Googletest builds a new fixture object for each test, so each one starts with an empty directory
// of its own, deleted together with tmp_.
class ChildProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // Symbolic links are resolved because tests compare this path with the working directory a
        // child reports, and the system reports that one resolved. On macOS, for example,
        // temporary directories are reached through the link from /var to /private/var.
        root_ = fs::canonical(tmp_.path().toStdString());
    }

    // The script travels as one argument of `sh -c`. The other fields keep their defaults, so a
    // test that wants the output must set Capture itself.
    ChildSpec sh(const std::string& script) const {
        ChildSpec request;
        request.argv = {"/bin/sh", "-c", script};
        return request;
    }

    QTemporaryDir tmp_;
    fs::path root_;
};

TEST_F(ChildProcess, ExitStatusOfNormalAndSignalledChildren) {
    // A normal end gives 0 to 255 and a death by signal gives the negated signal number, for
    // example -15 for SIGTERM, so the two kinds cannot be confused. `$$` is the shell's own
    // process id, which makes the direct child the one that dies.
    const struct {
        const char* script;
        int code;
    } cases[] = {{"exit 0", 0},
                 {"exit 3", 3},
                 {"exit 255", 255},
                 {"kill -TERM $$", -SIGTERM},
                 {"kill -KILL $$", -SIGKILL}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        const ChildResult result = run_child(sh(c.script), 30);
        // Matters most for the SIGKILL case: a child that somebody else killed must not be
        // reported as timed out.
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, c.code);
    }
}

TEST_F(ChildProcess, TimeOutKillsTheChild) {
    const fs::path pid_file = root_ / "pid";
    const auto started = std::chrono::steady_clock::now();
    // `exec` replaces the shell with sleep in the same process, so the id written to the file
    // stays that of the process to be killed. Without it the shell could die while sleep lived on
    // as a separate process.
    const ChildResult result =
        run_child(sh("echo $$ > '" + pid_file.string() + "'; exec sleep 60"), 0.5);
    EXPECT_TRUE(result.timed_out);
    // Half the 60 seconds the script sleeps: returning earlier shows that the 0.5 s limit ended
    // the wait, with ample slack for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));

    // The child is gone for good: killed, and reaped by this process rather than left a zombie.
    const pid_t pid = std::stoi(read_text(pid_file));
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        // Signal 0 delivers nothing and merely checks that the process exists. A zombie still
        // exists, so ESRCH appears only once the child has been reaped. The loop allows about 10
        // seconds for that.
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
}

TEST_F(ChildProcess, StartFailuresCarryTheSystemsReason) {
    const fs::path not_executable = root_ / "plain.txt";
    // A file made by a plain stream has no execute bit, so starting it fails with EACCES although
    // it exists.
    std::ofstream(not_executable) << "data";
    const struct {
        const char* name;
        std::vector<std::string> argv;
        // In the last case the program is /bin/sh, which exists, so its ENOENT can come only from
        // the directory.
        std::optional<fs::path> working_dir;
        int error;
    } cases[] = {
        {"missing file", {(root_ / "missing").string()}, {}, ENOENT},
        {"not executable", {not_executable.string()}, {}, EACCES},
        {"bare name not on PATH", {"velanto-no-such-tool"}, {}, ENOENT},
        {"missing working directory", {"/bin/sh", "-c", "exit 0"}, root_ / "nowhere", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is started four ways: waited for or not, attached or detached. In all of them
        // the error must come back to the caller as an exception, not as an exit status of some
        // half-started child.
        for (bool detached : {false, true}) {
            ChildSpec request;
            request.argv = c.argv;
            request.working_dir = c.working_dir;
            request.detached = detached;
            try {
                run_child(request, 10);
                ADD_FAILURE() << "run_child started it";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), c.error) << e.what();
            }
            try {
                start_child(request);
                ADD_FAILURE() << "start_child started it";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), c.error) << e.what();
            }
        }
    }
}

// Only 0 to 2 reach the child, whichever way it starts; a detached one leads its own session
// and is no child of this process.
TEST_F(ChildProcess, ChildrenInheritOnlyTheStandardDescriptors) {
    const LeakyFd leaky;
    // A descriptor below 3 would fall among those the child is expected to have, and the
    // comparison would prove nothing. This also catches a failed open, which leaves -1.
    ASSERT_GE(leaky.get(), 3);
    ChildSpec request;
    request.argv = {VELANTO_CHILD_PROBE};
    request.output = ChildOutput::Capture;
    const ChildResult waited = run_child(request, 30);
    ASSERT_EQ(waited.exit_code, 0) << waited.err;
    // The pipes used for capturing must not show up either, except as the child's own 1 and 2.
    EXPECT_EQ(fds_of(waited.out), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(values(waited.out, "session_leader"), std::vector<std::string>{"0"});

    const fs::path report = root_ / "report";
    // request.env stays unset, so the child inherits this process's environment, and with it the
    // path for the report. With the output discarded, the file is the way to get the report back.
    const ScopedEnv target("VELANTO_PROBE_REPORT", report.string());
    request.output = ChildOutput::Discard;
    request.detached = true;
    start_child(request);
    const std::string detached = wait_for_file(report);
    EXPECT_EQ(fds_of(detached), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(values(detached, "session_leader"), std::vector<std::string>{"1"});
    // Only a parent can wait for a child, so with another parent this process has nothing to reap.
    EXPECT_NE(values(detached, "ppid"), std::vector<std::string>{std::to_string(::getpid())});
}

TEST_F(ChildProcess, GivenEnvironmentWorkingDirectoryAndArguments) {
    ChildSpec request;
    // Blanks, quotes and multibyte text must each arrive unchanged inside one argument, which
    // would fail if a shell parsed the line on the way.
    request.argv = {VELANTO_CHILD_PROBE, "two words", "中文 'quoted'"};
    // A given environment replaces the inherited one instead of adding to it: the probe must list
    // exactly these two. The value of BETA holds an equals sign itself, so only the first one in
    // an entry separates name from value.
    request.env = ChildEnv{{"ALPHA", "1"}, {"BETA", "x=y z"}};
    request.working_dir = root_;
    request.output = ChildOutput::Capture;
    const ChildResult result = run_child(request, 30);
    ASSERT_EQ(result.exit_code, 0);
    EXPECT_EQ(values(result.out, "env"), (std::vector<std::string>{"ALPHA=1", "BETA=x=y z"}));
    EXPECT_EQ(values(result.out, "cwd"), std::vector<std::string>{root_.string()});
    EXPECT_EQ(values(result.out, "arg"),
              (std::vector<std::string>{VELANTO_CHILD_PROBE, "two words", "中文 'quoted'"}));
}

// A bare name is found on this process's PATH, even when the child's environment has none;
// a relative path still names the program after the child changed its directory.
TEST_F(ChildProcess, ProgramLookup) {
    // For a script started by its `#!` line, `$0` is the path that was executed, so the output
    // reveals the full path that the lookup produced.
    write_script(root_ / "bin" / "velanto-fake-tool", "echo found \"$0\"");
    const ScopedEnv path("PATH", (root_ / "bin").string() + ":" + std::getenv("PATH"));
    ChildSpec request;
    request.argv = {"velanto-fake-tool"};
    // An empty environment is still a given one: the child gets no variables, whereas an unset env
    // would let it inherit. The lookup therefore cannot rely on the child's PATH.
    request.env = ChildEnv{};
    request.output = ChildOutput::Capture;
    ChildResult result = run_child(request, 30);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "found " + (root_ / "bin" / "velanto-fake-tool").string() + "\n");

    const fs::path cwd = fs::current_path();
    // The relative path makes sense from root_ alone. Were it resolved after the change to "/", it
    // would name /bin/velanto-fake-tool and the start would fail.
    fs::current_path(root_);
    request.argv = {"bin/velanto-fake-tool"};
    request.working_dir = "/";
    result = run_child(request, 30);
    // The current directory belongs to the whole process, so it is put back before the result is
    // checked and before root_ is deleted.
    fs::current_path(cwd);
    EXPECT_EQ(result.exit_code, 0);
}

// Both streams filled far beyond a pipe's buffer, interleaved: neither side may block the other.
TEST_F(ChildProcess, CaptureReadsLargeOutputOnBothStreams) {
    // Each of the 40 rounds writes 100000 bytes to both streams, 4000000 per stream in total. A
    // reader that drained one stream to its end first would deadlock: the child would block on the
    // other full pipe and never close the first.
    ChildSpec request =
        sh("i=0; while [ $i -lt 40 ]; do "
           "head -c 100000 /dev/zero | tr '\\0' o; head -c 100000 /dev/zero | tr '\\0' e >&2; "
           "i=$((i+1)); done; exit 7");
    request.output = ChildOutput::Capture;
    const ChildResult result = run_child(request, 120);
    // A deadlock would show here as a time-out after 120 seconds. The assertion stops the test,
    // since the sizes of cut-off output would say nothing more.
    ASSERT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, 7);
    EXPECT_EQ(result.out.size(), 4000000u);
    EXPECT_EQ(result.err.size(), 4000000u);
    // One foreign byte would mean that the two streams were mixed up.
    EXPECT_TRUE(result.out.find_first_not_of('o') == std::string::npos);
    EXPECT_TRUE(result.err.find_first_not_of('e') == std::string::npos);
}

// ---- the self-test runner and the detached launch ----

TEST_F(ChildProcess, SelftestOutcomes) {
    // The candidate passes only when asked for its self-test.
    const fs::path good = root_ / "good";
    write_script(good, "[ \"$1\" = --selftest ] && [ $# -eq 1 ] && exit 0; exit 9");
    const fs::path failing = root_ / "failing";
    // The noise on both streams must leave no trace in the explanation, which names the exit
    // status alone.
    write_script(failing, "echo noise; echo more >&2; exit 1");
    const fs::path hanging = root_ / "hanging";
    write_script(hanging, "exec sleep 60");
    const fs::path missing = root_ / "missing";
    // Even a program that cannot be started comes back as a result with passed false, its
    // explanation carrying the path and the system's reason, and not as an exception.
    const struct {
        fs::path program;
        bool passed;
        std::string explanation;
    } cases[] = {
        {good, true, "预检通过"},
        {failing, false, "预检未通过（退出码 1）"},
        {hanging, false, "预检超时（1s）"},
        {missing, false, "无法启动候选程序: " + missing.string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program.filename().string());
        // The limit of one second holds for every case and is the "1s" in the expected time-out
        // text.
        const SelftestResult result = run_selftest(c.program, 1);
        EXPECT_EQ(result.passed, c.passed);
        EXPECT_EQ(result.explanation, c.explanation);
    }
}

TEST_F(ChildProcess, SelftestChildAsSpecified) {
    std::vector<ChildSpec> seen;
    // Takes the place of the function that runs the child, so no program has to exist at the path
    // below. It copies the request for later checks and returns a default ChildResult, which must
    // count as a pass.
    const auto recorder = [&](const ChildSpec& request, double timeout_s) {
        seen.push_back(request);
        EXPECT_EQ(timeout_s, SELFTEST_TIMEOUT_WIN_S);
        return ChildResult{};
    };
    EXPECT_TRUE(run_selftest("/opt/新 版/velanto", SELFTEST_TIMEOUT_WIN_S, recorder).passed);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].argv, (std::vector<std::string>{"/opt/新 版/velanto", "--selftest"}));
    EXPECT_EQ(seen[0].output, ChildOutput::Discard);
    EXPECT_FALSE(seen[0].detached);
    EXPECT_FALSE(seen[0].working_dir);
    // Computed anew here and still comparable, because nothing changes this process's environment
    // between the two calls.
    EXPECT_EQ(seen[0].env, cleaned_child_env());
}

TEST_F(ChildProcess, CleanedEnvironmentDropsTheLaunchersVariablesAndWhatLoadsCode) {
    // ScopedEnv can be neither copied nor moved. A deque builds its elements in place and never
    // relocates them when it grows at the end, while a vector's emplace_back would not compile.
    std::deque<ScopedEnv> set;
    for (const auto name : LAUNCHER_PRIVATE_VARIABLES) set.emplace_back(name, "x");
    set.emplace_back(LAUNCHER_LEGACY_VARIABLE, "x");
    // Names that begin with VELANTO_LAUNCHER_ go as a family. The next two mark the limits: the
    // same text further inside a name does not count, and neither does another VELANTO_ name.
    set.emplace_back("VELANTO_LAUNCHER_ANY_OTHER", "x");
    set.emplace_back("MY_VELANTO_LAUNCHER_X", "kept");
    set.emplace_back("VELANTO_UNPACKED_DIR_2", "kept");
    // What would load code into the new version.
    for (const char* name : {"LD_PRELOAD", "QT_PLUGIN_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH",
                             "DYLD_ANY_OTHER"})
        set.emplace_back(name, "/nonexistent/x");
    // The loader's names get the same treatment: DYLD_ANY_OTHER goes by its prefix, MY_DYLD_X
    // stays. LD_LIBRARY_PATH_NOT shows that a name beginning with LD_ is not dropped for that
    // alone.
    set.emplace_back("MY_DYLD_X", "kept");
    set.emplace_back("LD_LIBRARY_PATH_NOT", "kept");

    // Reads the real environment of this process, so it must run while the objects in `set` are
    // alive.
    const ChildEnv env = cleaned_child_env();
    for (const char* name : {"LD_PRELOAD", "QT_PLUGIN_PATH", "DYLD_INSERT_LIBRARIES", "DYLD_LIBRARY_PATH",
                             "DYLD_ANY_OTHER"})
        EXPECT_FALSE(env.contains(name)) << name;
    EXPECT_EQ(env.at("MY_DYLD_X"), "kept");
    EXPECT_EQ(env.at("LD_LIBRARY_PATH_NOT"), "kept");
    for (const auto name : LAUNCHER_PRIVATE_VARIABLES)
        EXPECT_FALSE(env.contains(std::string(name)));
    EXPECT_FALSE(env.contains(std::string(LAUNCHER_LEGACY_VARIABLE)));
    EXPECT_FALSE(env.contains("VELANTO_LAUNCHER_ANY_OTHER"));
    EXPECT_EQ(env.at("MY_VELANTO_LAUNCHER_X"), "kept");
    EXPECT_EQ(env.at("VELANTO_UNPACKED_DIR_2"), "kept");
    EXPECT_EQ(env.at("PATH"), std::getenv("PATH"));
}

// The successor: detached, in its program's real directory (through a symbolic link), without
// the launcher's variables and with nothing but the standard descriptors.
TEST_F(ChildProcess, DetachedLaunchRunsInTheProgramsDirectory) {
    const fs::path real_dir = root_ / "真 实";
    fs::create_directories(real_dir);
    // A copy rather than a link, so that following the link below ends in real_dir and not in the
    // directory the probe was built in.
    fs::copy_file(VELANTO_CHILD_PROBE, real_dir / "probe");
    fs::create_directories(root_ / "links");
    fs::create_symlink(real_dir / "probe", root_ / "links" / "probe");

    const LeakyFd leaky;
    const ScopedEnv private_var(LAUNCHER_PRIVATE_VARIABLES[0], "secret-dir");
    const ScopedEnv legacy(LAUNCHER_LEGACY_VARIABLE, "secret-dir");
    // Begins with VELANTO_ but not with VELANTO_LAUNCHER_, so it passes the filter and reaches the
    // successor.
    const ScopedEnv kept("VELANTO_PROBE_REPORT", (root_ / "report").string());
    popen_detached({(root_ / "links" / "probe").string()});

    const std::string report = wait_for_file(root_ / "report");
    // The link is followed for the working directory only: the program still sees the linked path
    // as its first argument, just as the caller wrote it.
    EXPECT_EQ(values(report, "cwd"), std::vector<std::string>{real_dir.string()});
    EXPECT_EQ(values(report, "arg"),
              std::vector<std::string>{(root_ / "links" / "probe").string()});
    // Looks for the value instead of the names, so it would be noticed under any key of the
    // report.
    EXPECT_EQ(report.find("secret-dir"), std::string::npos) << report;
    EXPECT_EQ(fds_of(report), (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(values(report, "session_leader"), std::vector<std::string>{"1"});

    EXPECT_THROW(popen_detached({(root_ / "missing").string()}), std::system_error);
}

// ---- the Windows half's portable logic ----

TEST(WindowsChildProcess, ArgumentsQuotedByTheRuntimesRules) {
    // Windows hands a program one command line, which its C runtime splits. Backslashes count
    // there only in front of a quote: n of them become 2n+1 before a literal quote and 2n before
    // the closing one. An empty argument needs its pair of quotes, or it would vanish.
    const struct {
        std::string arg;
        std::string quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir\\", "C:\\dir\\"},              // no blank: backslashes stay
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},  // doubled before the closing quote
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},      // 2 backslashes + quote: 5 + quote
        {"a\\b c", "\"a\\b c\""},                // literal inside
        {"中文 路径", "\"中文 路径\""},
    };
    for (const auto& c : cases) EXPECT_EQ(winproc::quote_argument(c.arg), c.quoted) << c.arg;

    EXPECT_EQ(winproc::command_line({"C:\\Program Files\\弦汐\\Velanto.exe", "--selftest", "a b"}),
              "\"C:\\Program Files\\弦汐\\Velanto.exe\" --selftest \"a b\"");
    // The runtime reads the program name by simpler rules, in which a backslash does not escape a
    // quote, so such a path cannot be expressed and is refused. So is an empty argument list,
    // which names no program.
    EXPECT_THROW(winproc::command_line({"C:\\a\"b.exe"}), std::system_error);
    EXPECT_THROW(winproc::command_line({}), std::system_error);
}

TEST(WindowsChildProcess, EnvironmentBlockSortedWithoutRegardToCase) {
    // Without regard to case, b belongs between A and Path; by plain character codes it would
    // follow Path. Windows keeps a drive's current directory under names like "=C:", so an equals
    // sign is allowed at the very start of a name.
    const ChildEnv env{{"b", "2"}, {"A", "1"}, {"Path", "x;y"}, {"=C:", "C:\\"}, {"名", "值"}};
    // The NULs are appended one by one because a string built from a literal would end at the
    // first of them. Each entry has its own NUL and one more closes the block.
    const std::u16string expected = std::u16string(u"=C:=C:\\") + u'\0' + u"A=1" + u'\0' + u"b=2" +
                                    u'\0' + u"Path=x;y" + u'\0' + u"名=值" + u'\0' + u'\0';
    EXPECT_EQ(winproc::environment_block(env), expected);
    EXPECT_EQ(winproc::environment_block({}), std::u16string(2, u'\0'));
    // Each of these would be misread: a missing name, "A=B" with x taken as A with the value
    // "B=x", and a NUL that ends its entry early so that y looks like the next one. The explicit
    // length 3 keeps that NUL in the string.
    for (const ChildEnv& bad :
         {ChildEnv{{"", "x"}}, ChildEnv{{"A=B", "x"}}, ChildEnv{{"A", std::string("x\0y", 3)}}})
        EXPECT_THROW(winproc::environment_block(bad), std::system_error);

    // The emoji lies beyond 16 bits and becomes a surrogate pair. The byte ff is never valid
    // UTF-8: it turns into one replacement character and decoding goes on with the next byte.
    EXPECT_EQ(winproc::widen("😀\xff中"), std::u16string(u"\U0001F600\uFFFD中"));
    EXPECT_EQ(winproc::widen("\xc0\xaf"), std::u16string(u"\uFFFD\uFFFD"));  // overlong "/"
}

TEST(WindowsChildProcess, BareNamesAreFoundOnPathOnly) {
    const std::set<std::string> files{"C:\\b c\\tool.exe", "D:\\t\\tool.cmd", ".\\tool.exe"};
    const auto is_file = [&](const std::string& p) { return files.contains(p); };
    // An empty entry, a quoted one with a blank and one with a trailing backslash. For "tool" the
    // search tries .exe, finds nothing in C:\a and stops at C:\b c. The empty entry must not lead
    // to .\tool.exe, which is in the set to catch that.
    const std::string path = ";C:\\a;\"C:\\b c\";D:\\t\\";
    EXPECT_EQ(winproc::find_on_path("tool", path, is_file), "C:\\b c\\tool.exe");
    // A name with an extension is tried as it stands, and no second backslash is added after
    // D:\t\.
    EXPECT_EQ(winproc::find_on_path("tool.cmd", path, is_file), "D:\\t\\tool.cmd");
    EXPECT_EQ(winproc::find_on_path("tool", "", is_file),
              std::nullopt);  // never the current directory
    // A name with a separator is not a bare name, so PATH is not searched for it.
    EXPECT_EQ(winproc::find_on_path("sub\\tool", path, is_file), std::nullopt);
}

TEST(WindowsChildProcess, LaunchPlan) {
    ChildSpec request;
    request.argv = {"C:\\V\\v.exe", "--selftest"};
    winproc::WinLaunch plan = winproc::plan_launch(request, "C:\\V\\v.exe");
    EXPECT_EQ(plan.application, u"C:\\V\\v.exe");
    EXPECT_EQ(plan.command_line, u"\"C:\\V\\v.exe\" --selftest");
    // No flags, environment or directory: the child simply takes over those of this process.
    EXPECT_EQ(plan.flags, 0u);
    EXPECT_FALSE(plan.environment);
    EXPECT_FALSE(plan.working_dir);

    request.detached = true;
    request.env = ChildEnv{{"A", "1"}};
    request.working_dir = fs::path(u8"C:\\弦汐");
    request.output = ChildOutput::Discard;
    plan = winproc::plan_launch(request, "C:\\V\\v.exe");
    // The environment block is UTF-16, and without the Unicode flag CreateProcess would read it as
    // ANSI text.
    EXPECT_EQ(plan.flags, winproc::DETACHED_PROCESS_FLAG | winproc::CREATE_NEW_PROCESS_GROUP_FLAG |
                              winproc::CREATE_UNICODE_ENVIRONMENT_FLAG |
                              winproc::EXTENDED_STARTUPINFO_PRESENT_FLAG);
    EXPECT_EQ(plan.environment, std::u16string(u"A=1") + u'\0' + u'\0');
    EXPECT_EQ(plan.working_dir, u"C:\\弦汐");
    EXPECT_EQ(plan.output, ChildOutput::Discard);
}

// The wait around the calls: the time-out kills, an exit status keeps its sign as the system
// shows it, output is collected only from a child that ended, and the process object is always
// released.
TEST(WindowsChildProcess, WaitKillAndExitStatusThroughTheTable) {
    // Replaces the table of system calls and records the order of those that matter. The lambdas
    // hold a pointer to this object, so it must stay in place for as long as its table is used.
    struct Fake {
        bool ends = true;
        std::uint32_t code = 0;
        std::vector<std::string> calls;
        std::uint32_t waited_ms = 0;
        winproc::WinProcessApi api() {
            winproc::WinProcessApi a;
            a.create = [this](const winproc::WinLaunch&) {
                calls.push_back("create");
                return static_cast<void*>(this);
            };
            // Notes the time passed in but adds nothing to calls, which is why no expected list
            // below contains a wait.
            a.wait = [this](void*, std::uint32_t ms) {
                waited_ms = ms;
                return ends;
            };
            a.terminate = [this](void*) { calls.push_back("terminate"); };
            a.exit_code = [this](void*) { return code; };
            a.collect = [this](void*, std::string& out, std::string& err) {
                calls.push_back("collect");
                out = "o";
                err = "e";
            };
            a.release = [this](void*) { calls.push_back("release"); };
            return a;
        }
    };
    ChildSpec request;
    request.argv = {"C:\\v.exe"};
    request.output = ChildOutput::Capture;

    Fake crashed;
    // An access violation. As an unsigned number it is 3221225477; read as a signed 32-bit value
    // it is 3221225477 - 4294967296 = -1073741819.
    crashed.code = 0xC0000005;
    const ChildResult r1 = winproc::run_with(crashed.api(), request, "C:\\v.exe", 1.5);
    EXPECT_EQ(crashed.waited_ms, 1500u);
    EXPECT_FALSE(r1.timed_out);
    EXPECT_EQ(r1.exit_code, -1073741819);
    EXPECT_EQ(r1.out + r1.err, "oe");
    EXPECT_EQ(crashed.calls, (std::vector<std::string>{"create", "collect", "release"}));

    Fake hung;
    hung.ends = false;
    const ChildResult r2 = winproc::run_with(hung.api(), request, "C:\\v.exe", 1e9);
    // 1e9 seconds are 1e12 ms, more than 32 bits hold. The wait is capped one below the value that
    // means forever, so that a limit, however long, remains a limit.
    EXPECT_EQ(hung.waited_ms, winproc::INFINITE_WAIT_MS - 1);
    EXPECT_TRUE(r2.timed_out);
    EXPECT_EQ(hung.calls, (std::vector<std::string>{"create", "terminate", "release"}));

    Fake started;
    winproc::start_with(started.api(), request, "C:\\v.exe");
    // No wait and no terminate: releasing the process object gives up the handle, while the
    // process itself runs on.
    EXPECT_EQ(started.calls, (std::vector<std::string>{"create", "release"}));
}

}  // namespace
