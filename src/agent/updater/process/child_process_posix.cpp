// Child processes on POSIX systems, by fork and exec: the child keeps only descriptors 0 to 2,
// and an exec failure comes back to the parent through a close-on-exec pipe. Between fork and
// exec the child calls only async-signal-safe functions, since other threads may hold locks.
#include "agent/updater/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "agent/system/threadname.h"

extern char** environ;

namespace velanto {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throw_errno(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// An owned descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

// Close-on-exec and above 2, so that a closed standard descriptor in this process is never
// taken by one of ours and then shadowed by the child's own set-up.
Fd above_standard(int fd) {
    if (fd < 0) throw_errno(errno, "cannot create a descriptor");
    if (fd > 2) return Fd(fd);
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int error = errno;
    ::close(fd);
    if (moved < 0) throw_errno(error, "cannot move a descriptor");
    return Fd(moved);
}

std::pair<Fd, Fd> make_pipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw_errno(errno, "cannot create a pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    // Each end moves on its own, so a failure still closes the other.
    Fd read_end(fds[0] > 2 ? fds[0] : -1), write_end(fds[1] > 2 ? fds[1] : -1);
    if (fds[0] <= 2) read_end = above_standard(fds[0]);
    if (fds[1] <= 2) write_end = above_standard(fds[1]);
    return {std::move(read_end), std::move(write_end)};
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// argv[0] as the path to execute. A bare name is looked up on this process's PATH; any other
// path is made absolute, because the child may change its directory before the exec.
std::string resolve_program(const std::string& name) {
    if (name.empty()) throw_errno(ENOENT, "empty program name");
    if (name.find('/') != std::string::npos) return fs::absolute(name).string();
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    int error = ENOENT;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";  // an empty entry is the current directory
        const std::string candidate = dir + "/" + name;
        if (is_executable_file(candidate)) return fs::absolute(candidate).string();
        if (::access(candidate.c_str(), F_OK) == 0) error = EACCES;
        start = end + 1;
    }
    throw_errno(error, name);
}

void check_text(const std::string& text) {
    if (text.find('\0') != std::string::npos) throw_errno(EINVAL, "NUL byte in a child's argument");
}

// Everything the child needs, prepared before the fork: the child may not allocate.
struct ExecImage {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::vector<char*> argv;
    std::vector<char*> envp;
    bool own_env = false;
    std::string working_dir;
    bool has_working_dir = false;
    bool detached = false;
};

ExecImage prepare(const ChildSpec& request) {
    if (request.argv.empty()) throw_errno(EINVAL, "no program to start");
    ExecImage image;
    for (const auto& arg : request.argv) check_text(arg);
    image.program = resolve_program(request.argv.front());
    image.args = request.argv;
    for (auto& arg : image.args) image.argv.push_back(arg.data());
    image.argv.push_back(nullptr);
    if (request.env) {
        image.own_env = true;
        for (const auto& [name, value] : *request.env) {
            if (name.empty() || name.find('=') != std::string::npos)
                throw_errno(EINVAL, "bad environment variable name");
            check_text(name);
            check_text(value);
            image.env.push_back(name + "=" + value);
        }
        for (auto& entry : image.env) image.envp.push_back(entry.data());
        image.envp.push_back(nullptr);
    }
    if (request.working_dir) {
        image.working_dir = request.working_dir->string();
        check_text(image.working_dir);
        image.has_working_dir = true;
    }
    image.detached = request.detached;
    return image;
}

// ---- in the child: async-signal-safe calls only ----

[[noreturn]] void report_and_exit(int report_fd, int error) {
    while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// Closes every descriptor above 2 except `keep` (the report pipe, itself close-on-exec).
void close_inherited(int keep) {
#ifdef SYS_close_range
    bool closed =
        keep == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0;
    closed = closed && ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0;
    if (closed) return;
#endif
    struct rlimit limit {};
    long top = 65536;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        top = static_cast<long>(limit.rlim_cur);
    for (long fd = 3; fd < top; ++fd)
        if (fd != keep) ::close(static_cast<int>(fd));
}

// Standard output and error become `output` when it is open; then the exec.
[[noreturn]] void exec_child(const ExecImage& image, int report_fd, int out_fd, int err_fd) {
    // Signal handling is not inherited from whatever this process set up.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    if (image.detached && ::setsid() < 0) report_and_exit(report_fd, errno);
    if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) report_and_exit(report_fd, errno);
    if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) report_and_exit(report_fd, errno);
    if (image.has_working_dir && ::chdir(image.working_dir.c_str()) != 0)
        report_and_exit(report_fd, errno);
    close_inherited(report_fd);
    ::execve(image.program.c_str(), image.argv.data(), image.own_env ? image.envp.data() : environ);
    report_and_exit(report_fd, errno);
}

// ---- in the parent ----

// The child's exec report: 0 once the exec happened (the pipe closed empty), else its errno.
int read_report(int fd) {
    int error = 0;
    std::size_t got = 0;
    auto* bytes = reinterpret_cast<char*>(&error);
    while (got < sizeof error) {
        const ssize_t n = ::read(fd, bytes + got, sizeof error - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got == sizeof error ? error : 0;
}

int wait_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

struct Started {
    pid_t pid = -1;
    Fd out;  // read ends, Capture only
    Fd err;
};

// Forks and execs; returns once the exec has happened. A child that is not `waited` for is
// started from a short-lived middle process, which is reaped here at once: the child then
// belongs to init, so no zombie stays behind in this long-lived process and nothing has to
// wait for the child later.
Started spawn(const ChildSpec& request, bool waited) {
    const ExecImage image = prepare(request);
    const ChildOutput output =
        !waited && request.output == ChildOutput::Capture ? ChildOutput::Discard : request.output;
    auto [report_read, report_write] = make_pipe();
    Fd null_fd, out_read, out_write, err_read, err_write;
    if (output == ChildOutput::Discard) {
        null_fd = above_standard(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    } else if (output == ChildOutput::Capture) {
        std::tie(out_read, out_write) = make_pipe();
        std::tie(err_read, err_write) = make_pipe();
    }
    const int child_out = output == ChildOutput::Discard ? null_fd.get() : out_write.get();
    const int child_err = output == ChildOutput::Discard ? null_fd.get() : err_write.get();

    const pid_t pid = ::fork();
    if (pid < 0) throw_errno(errno, "fork");
    if (pid == 0) {
        if (waited) exec_child(image, report_write.get(), child_out, child_err);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) report_and_exit(report_write.get(), errno);
        if (grandchild == 0) exec_child(image, report_write.get(), child_out, child_err);
        ::_exit(0);
    }
    report_write.reset();
    null_fd.reset();
    out_write.reset();
    err_write.reset();
    const int error = read_report(report_read.get());
    if (!waited || error != 0) wait_blocking(pid);
    if (error != 0) throw_errno(error, request.argv.front());
    Started started;
    started.pid = waited ? pid : -1;
    started.out = std::move(out_read);
    started.err = std::move(err_read);
    return started;
}

// Reads what is there now; false at the end of the stream.
bool drain(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

// A killed child is reaped off the caller's thread, which does not wait for it again.
void reap_later(pid_t pid) {
    std::thread([pid] {
        set_current_thread_name("child-reaper");
        wait_blocking(pid);
    }).detach();
}

}  // namespace

ChildResult run_child(const ChildSpec& request, double timeout_s) {
    Started child = spawn(request, true);
    ChildResult result;
    struct Stream {
        Fd* fd;
        std::string* into;
    };
    std::vector<Stream> open_streams;
    if (child.out.get() >= 0) open_streams.push_back({&child.out, &result.out});
    if (child.err.get() >= 0) open_streams.push_back({&child.err, &result.err});
    for (const auto& s : open_streams) ::fcntl(s.fd->get(), F_SETFL, O_NONBLOCK);

    using Clock = std::chrono::steady_clock;
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(std::max(0.0, timeout_s)));
    // The child's end is polled; the pause grows so that a long wait costs little, while
    // output wakes the poll at once.
    std::chrono::milliseconds pause(1);
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        while (done < 0 && errno == EINTR) done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            // What the child wrote is in the pipes; a grandchild holding them open is not waited
            // for.
            for (const auto& s : open_streams) drain(s.fd->get(), *s.into);
            result.exit_code = exit_code_of(status);
            return result;
        }
        const auto now = Clock::now();
        if (now >= deadline) {
            ::kill(child.pid, SIGKILL);
            reap_later(child.pid);
            result.timed_out = true;
            return result;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        const int wait_ms = static_cast<int>(std::min(pause, left).count());
        std::vector<pollfd> fds;
        for (const auto& s : open_streams) fds.push_back({s.fd->get(), POLLIN, 0});
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready > 0) {
            for (std::size_t i = fds.size(); i-- > 0;) {
                if (fds[i].revents == 0) continue;
                if (!drain(fds[i].fd, *open_streams[i].into)) {
                    open_streams[i].fd->reset();
                    open_streams.erase(open_streams.begin() + static_cast<std::ptrdiff_t>(i));
                }
            }
        } else {
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }
}

void start_child(const ChildSpec& request) {
    spawn(request, false);
}

}  // namespace velanto
