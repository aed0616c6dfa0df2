#include "agent/files/durable_file.h"

#include "agent/files/app_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace velanto::detail {

namespace {

std::string reason(const std::filesystem::path& path, int error) {
    return path_text(path) + ": " + std::generic_category().message(error);
}

}  // namespace

std::string write_synced(const std::filesystem::path& path, std::string_view bytes) {
    // A fresh file: whatever has the name (a link planted there included) goes first, and the
    // open follows no link and takes no file that appeared meanwhile.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return reason(path, errno);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return reason(path, errno);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            return reason(path, error);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return reason(path, error);
    }
    if (::close(fd) != 0) return reason(path, errno);
    return {};
}

std::string replace_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return reason(to, errno);
    // The new directory entry reaches the disk with the directory's own sync; a failure here
    // leaves the rename done, so it is not reported.
    const auto dir = to.parent_path().empty() ? std::filesystem::path(".") : to.parent_path();
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

}  // namespace velanto::detail
