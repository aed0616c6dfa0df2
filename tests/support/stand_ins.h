#pragma once
// Stand-in system tools for the installer's tests: small shell scripts in a temporary directory
// put first on PATH for the life of a StandInTools, real /bin/sh runs of the hand-over scripts,
// and a process that ends a little later for the scripts to wait for.
// Children are started with posix_spawn: no Qt process machinery in these tests.

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/updater/signature/codesign.h"

extern char** environ;

namespace velanto::fixture {

// Runs argv (argv[0] looked up on PATH) to its end with this process's environment and returns
// its exit status; a child ended by a signal gives 128 + the signal number.
inline int run_program(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv.front());
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run_script(const std::string& script) { return run_program({"/bin/sh", "-c", script}); }

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Each tool is `#!/bin/sh` plus the given body. The directory also holds what tools record.
class StandInTools {
public:
    StandInTools() {
        if (!dir_.isValid()) throw std::runtime_error("no temporary directory");
        const char* path = std::getenv("PATH");
        saved_path_ = path ? path : "/usr/bin:/bin";
        setenv("PATH", (dir().string() + ":" + saved_path_).c_str(), 1);
    }
    ~StandInTools() {
        setenv("PATH", saved_path_.c_str(), 1);
        override_codesign_tool(std::nullopt);
    }
    StandInTools(const StandInTools&) = delete;
    StandInTools& operator=(const StandInTools&) = delete;

    void add(const std::string& name, const std::string& body) const {
        const auto path = dir() / name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body << "\n";
        std::filesystem::permissions(path, std::filesystem::perms(0755));
    }

    // `open` that appends each argument it was given as one line to open.log, and the VELANTO_*
    // variables it sees to open.env.
    void add_recording_open() const {
        add("open", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + (dir() / "open.log").string() +
                        "\"; done\nenv | grep '^VELANTO_' >> \"" + (dir() / "open.env").string() +
                        "\"\nexit 0");
    }
    // The VELANTO_* variables that the opened program would have inherited.
    std::string open_env() const { return read_file(dir() / "open.env"); }
    std::string open_log() const { return read_file(dir() / "open.log"); }

    // `mv` that fails when its first argument is the path written to mv.fail, else moves.
    void add_failing_mv(const std::filesystem::path& source) const {
        std::ofstream(dir() / "mv.fail", std::ios::binary | std::ios::trunc) << source.string();
        add("mv", "if [ \"$1\" = \"$(cat \"" + (dir() / "mv.fail").string() +
                      "\")\" ]; then exit 1; fi\nexec /bin/mv \"$@\"");
    }

    // `codesign` that answers from files inside the bundle it is asked about: `-dvv` prints
    // codesign.dvv to standard error; `--verify --strict --test-requirement =<text>` appends the
    // text to requirements.log beside itself and passes when it names the team in codesign.team
    // (exit 3 otherwise, as codesign does for a requirement not met); `--verify --deep --strict`
    // prints verify.out and verify.err and exits with verify.exit (0 without it). With
    // codesign.hang, it hangs. The code reaches it through override_codesign_tool.
    void add_codesign() const {
        add("codesign", R"sh(eval "b=\${$#}"
[ -f "$b/codesign.hang" ] && exec sleep 30
if [ "$1" = "-dvv" ]; then
  [ -f "$b/codesign.dvv" ] && cat "$b/codesign.dvv" >&2
  exit 0
fi
if [ "$3" = "--test-requirement" ]; then
  printf '%s\n' "$4" >> "$(dirname "$0")/requirements.log"
  case "$4" in
    *"[subject.OU] = \"$(cat "$b/codesign.team" 2>/dev/null)\"") exit 0 ;;
  esac
  echo "$b: test-requirement: code failed to satisfy specified code requirement(s)" >&2
  exit 3
fi
[ -f "$b/verify.out" ] && cat "$b/verify.out"
[ -f "$b/verify.err" ] && cat "$b/verify.err" >&2
exit "$(cat "$b/verify.exit" 2>/dev/null || echo 0)")sh");
        override_codesign_tool(dir() / "codesign");
    }

    std::filesystem::path dir() const { return std::filesystem::path(dir_.path().toStdString()); }

private:
    QTemporaryDir dir_;
    std::string saved_path_;
};

// `sleep <seconds>` as a child of the test, reaped as soon as it ends, so that its process id
// is gone from then on (a zombie would still answer `kill -0`).
class EndingLater {
public:
    explicit EndingLater(const char* seconds = "0.5") {
        char* args[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds), nullptr};
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, args, environ) != 0)
            throw std::runtime_error("cannot start sleep");
        reaper_ = std::thread([this] {
            int status = 0;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        });
    }
    ~EndingLater() {
        if (!reaped_) kill(pid_, SIGKILL);
        reaper_.join();
    }
    EndingLater(const EndingLater&) = delete;
    EndingLater& operator=(const EndingLater&) = delete;

    pid_t pid() const { return pid_; }
    bool gone() const { return kill(pid_, 0) != 0 && errno == ESRCH; }

private:
    pid_t pid_ = 0;
    std::atomic<bool> reaped_{false};
    std::thread reaper_;
};

// The id of a process that has ended and been reaped.
inline pid_t ended_process_id() {
    char* args[] = {const_cast<char*>("true"), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "true", nullptr, nullptr, args, environ) != 0)
        throw std::runtime_error("cannot start true");
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
}

}  // namespace velanto::fixture
