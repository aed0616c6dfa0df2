/*
 * Judges a file by its owner and mode bits from one stat call, which follows symbolic links and so
 * describes their target.
 */
#include "agent/files/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

namespace velanto {

std::optional<std::string> open_to_other_users(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // the reader reports it
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return "属于其他用户";
    // 0664 is reported, 0644 is not.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "可被其他用户写入";
    return std::nullopt;
}

}  // namespace velanto
