#pragma once
// Unpacking a downloaded macOS or Linux package (a gzip-compressed tar archive) into a staging directory
// of our own. The archive comes from the network: every member is checked before anything of it
// is written, and nothing may land outside the staging directory.

#include <cstdint>
#include <filesystem>
#include <string>

namespace velanto {

// What a package may make us write. A real package expands about 3 times; 8 leaves room for a
// release built otherwise while a package of zeros (1000 times and more) stops early. The floor
// keeps a small package with well-compressed content from being refused; it is small beside any
// disk that runs the program. A real bundle has a few thousand members.
struct ExtractLimits {
    std::uintmax_t factor = 8;
    std::uintmax_t floor_bytes = 128ull << 20;
    std::uintmax_t max_members = 20000;

    // The bytes that a package of this size may write.
    std::uintmax_t bytes_for(std::uintmax_t package_bytes) const;
};

// Creates `staging_root` (with its parents; an existing one is used as it is), extracts every
// member of `tar_gz` into it and returns the one bundle directory ("*.app") at its top. The
// package is hashed as it is read and must have the digest `sha256` (the manifest's, 64
// lower-case hex digits); every symbolic link of the extracted tree must then resolve inside it.
// Throws UpdateError when a member breaks a rule (what was extracted before it stays; the caller
// removes the staging directory), when the disk has no room for the limit's bytes, as soon as
// the bytes written or the members pass the limits, when the digest differs, when a link leads
// out, or when there is not exactly one bundle; std::runtime_error with the reader's message
// when the file is not a readable gzip-compressed tar archive. "update-apply" thread.
std::filesystem::path extract_update(const std::filesystem::path& tar_gz,
                                     const std::filesystem::path& staging_root,
                                     const std::string& sha256, const ExtractLimits& limits = {});

// The same for a Linux package, which holds one member: the program file. Returns that file;
// UpdateError "更新包内容异常：应只含一个程序文件" when the archive holds anything else, as soon as
// a second member appears.
std::filesystem::path extract_program(const std::filesystem::path& tar_gz,
                                      const std::filesystem::path& staging_root,
                                      const std::string& sha256, const ExtractLimits& limits = {});

}  // namespace velanto
