#include "agent/updater/install/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "agent/log/logsetup.h"

namespace velanto::detail {

namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
    throw std::system_error(error, std::generic_category(), path_text(path));
}

}  // namespace

void write_new_file(const std::filesystem::path& path, unsigned mode,
                    const std::function<std::string_view()>& next_piece) {
    // O_EXCL refuses any existing name, a dangling symbolic link too; O_NOFOLLOW says so twice.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail(path, errno);
    for (std::string_view piece = next_piece(); !piece.empty(); piece = next_piece()) {
        while (!piece.empty()) {
            const ssize_t n = ::write(fd.get(), piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail(path, n < 0 ? errno : EIO);
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // On the descriptor, so no name is looked up again; the umask does not apply here.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) fail(path, errno);
    if (::close(fd.release()) != 0) fail(path, errno);
}

}  // namespace velanto::detail
