#pragma once
// Unpacking a downloaded macOS or Linux package (a gzip-compressed tar archive) into a staging directory
// of our own. The archive comes from the network: every member is checked before anything of it
// is written, and nothing may land outside the staging directory.

#include <filesystem>

namespace velanto {

// Creates `staging_root` (with its parents; an existing one is used as it is), extracts every
// member of `tar_gz` into it and returns the one bundle directory ("*.app") at its top.
// Throws UpdateError when a member breaks a rule (what was extracted before it stays; the caller
// removes the staging directory) or when there is not exactly one bundle; std::runtime_error
// with the reader's message when the file is not a readable gzip-compressed tar archive.
// "update-apply" thread.
std::filesystem::path extract_update(const std::filesystem::path& tar_gz,
                                     const std::filesystem::path& staging_root);

// The same for a Linux package, which holds one member: the program file. Returns that file;
// UpdateError "更新包内容异常：应只含一个程序文件" when the archive holds anything else.
std::filesystem::path extract_program(const std::filesystem::path& tar_gz,
                                      const std::filesystem::path& staging_root);

}  // namespace velanto
