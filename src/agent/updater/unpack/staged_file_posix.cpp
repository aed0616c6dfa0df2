#include "agent/updater/unpack/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "agent/files/app_paths.h"
#include "agent/system/platform.h"
#include "agent/updater/update_error.h"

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

void make_private_dir(const std::filesystem::path& dir) {
    // mkdir takes no existing name, a link included: the directory is the one made here.
    if (::mkdir(dir.c_str(), 0700) != 0)
        throw UpdateError("无法创建暂存目录 " + path_text(dir) + ": " + std::strerror(errno));
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        throw UpdateError("暂存目录 " + path_text(dir) + " 不是本程序独占的目录，已停止更新");
}

void refuse_shared_dir(const std::filesystem::path& dir) {
    if (writable_by_others(dir))
        throw UpdateError("程序所在目录 " + path_text(dir) +
                          " 可被其他用户写入，为安全起见不自动更新，请手动下载安装新版本");
}

bool writable_by_others(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return false;
    if (st.st_mode & S_IWOTH) return true;
    if (!(st.st_mode & S_IWGRP)) return false;
    // root's group, and on macOS "admin" (80), which owns /Applications: its members can
    // replace the program anyway.
    const bool administrators = st.st_gid == 0 || (platform_id() == "darwin" && st.st_gid == 80);
    return !administrators;
}

}  // namespace velanto::detail
