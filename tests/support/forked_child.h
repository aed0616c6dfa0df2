#pragma once
// A child process started with a plain fork and exec, for the rigs that run children beside
// threads of their own. QProcess starts its children with a clone that shares the parent's memory
// until the exec; the thread-race checker cannot follow that, and then reports races in whatever
// the test does next. Header-only: the tests and the key-arrival bench share it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace velanto::fixture {

class ForkedChild {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> env;  // set or replaced in the child
        bool pipe_stdin = false;       // else /dev/null
        std::string stdout_file;       // empty: a pipe read with read_line
        std::string stderr_file = "/dev/null";  // empty: the parent's
    };

    // `program` is a path; everything the child needs is built here, before the fork, since the
    // child of a threaded process may only make async-signal-safe calls.
    ForkedChild(const std::string& program, const std::vector<std::string>& args, const Options& options) {
        std::vector<std::string> words{program};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_words = environment(options.env);
        std::vector<char*> envp;
        for (auto& e : env_words) envp.push_back(e.data());
        envp.push_back(nullptr);

        int in[2] = {-1, -1}, out[2] = {-1, -1};
        if (options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) return;
        if (options.stdout_file.empty() && ::pipe2(out, O_CLOEXEC) != 0) {
            close_pair(in);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            const int child_in = options.pipe_stdin ? in[0] : ::open("/dev/null", O_RDONLY);
            const int child_out = options.stdout_file.empty()
                                      ? out[1]
                                      : ::open(options.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int child_err = options.stderr_file.empty()
                                      ? 2
                                      : ::open(options.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (child_in < 0 || child_out < 0 || child_err < 0 || ::dup2(child_in, 0) < 0 ||
                ::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0)
                ::_exit(126);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (in[0] >= 0) ::close(in[0]);
        if (out[1] >= 0) ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (pid_ < 0) {
            close_fd(stdin_);
            close_fd(stdout_);
        }
    }
    ~ForkedChild() {
        close_fd(stdin_);
        if (!wait_exit(5000)) {
            ::kill(pid_, SIGKILL);
            wait_exit(5000);
        }
        close_fd(stdout_);
    }
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        exited_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (exited_) exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return !exited_;
    }
    // Its exit status once it has ended by itself; -1 before, or when a signal ended it.
    int exit_code() const { return exit_code_; }

    // The next line of its standard output without the line break, or nothing within `timeout_ms`.
    std::optional<std::string> read_line(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            if (const auto at = buffer_.find('\n'); at != std::string::npos) {
                std::string line = buffer_.substr(0, at);
                buffer_.erase(0, at + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (stdout_ < 0 || left.count() <= 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {  // end of output
                close_fd(stdout_);
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool write(const std::string& text) {
        return stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    void close_stdin() { close_fd(stdin_); }
    void terminate() {
        if (running()) ::kill(pid_, SIGTERM);
    }
    // Whether it has exited within `timeout_ms`.
    bool wait_exit(int timeout_ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (running() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !running();
    }

private:
    static std::vector<std::string> environment(const std::vector<std::pair<std::string, std::string>>& set) {
        std::vector<std::string> out;
        for (char** e = environ; *e; ++e) {
            bool replaced = false;
            for (const auto& [name, value] : set)
                replaced |= std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=';
            if (!replaced) out.emplace_back(*e);
        }
        for (const auto& [name, value] : set) out.push_back(name + "=" + value);
        return out;
    }
    static void close_fd(int& fd) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    static void close_pair(int (&fds)[2]) {
        close_fd(fds[0]);
        close_fd(fds[1]);
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    std::string buffer_;
};

}  // namespace velanto::fixture
