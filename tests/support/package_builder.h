/*
 * Builds a tar file on disk from a list of plain Member values. The small factory functions fill
 * in the fields that each kind of entry needs, and write_package walks the list in order, turning
 * each member into one libarchive entry. Names, link targets and modes are handed to libarchive as
 * given, with no check here, so a test decides exactly what the archive claims.
 */
#pragma once
// Update packages made in the test with libarchive's writer: any member a hostile server could
// put into a gzip-compressed tar archive, as one list.
//   write_package(path, {dir("A.app"), file("A.app/x", "data", 0755), symbolic_link("l", "../out")});

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velanto::fixture {

// The factories below fill this by position, so the order of the fields matters to them.
struct Member {
    enum class Kind { File, Dir, Symlink, Hardlink, Fifo, CharDevice, BlockDevice };
    Kind kind = Kind::File;
    std::string name;
    std::string content;  // a file's bytes, or a link's target
    unsigned mode = 0644;
    // Written as both the user and the group id. The factories leave it at 0; a test that wants
    // another owner sets it on the returned value.
    long uid = 0;
};

inline Member file(std::string name, std::string content, unsigned mode = 0644) {
    return {Member::Kind::File, std::move(name), std::move(content), mode};
}
inline Member dir(std::string name, unsigned mode = 0755) {
    return {Member::Kind::Dir, std::move(name), {}, mode};
}
inline Member symbolic_link(std::string name, std::string target) {
    return {Member::Kind::Symlink, std::move(name), std::move(target), 0777};
}
// The target is the name of another member, by tar convention one that comes earlier in the list.
inline Member hard_link(std::string name, std::string target, unsigned mode = 0644) {
    return {Member::Kind::Hardlink, std::move(name), std::move(target), mode};
}
inline Member special(Member::Kind kind, std::string name) { return {kind, std::move(name), {}, 0644}; }

// gzip = false writes a plain tar, which the installer must not take.
inline void write_package(const std::filesystem::path& path, const std::vector<Member>& members,
                          bool gzip = true) {
    // The deleter releases the writer on the throwing paths as well.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
    archive_write_set_format_pax_restricted(a.get());
    if (gzip) archive_write_add_filter_gzip(a.get());
    if (archive_write_open_filename(a.get(), path.c_str()) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const Member& m : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                         &archive_entry_free);
        archive_entry_set_pathname(e.get(), m.name.c_str());
        archive_entry_set_perm(e.get(), m.mode);
        archive_entry_set_uid(e.get(), m.uid);
        archive_entry_set_gid(e.get(), m.uid);
        using K = Member::Kind;
        switch (m.kind) {
        case K::File:
            archive_entry_set_filetype(e.get(), AE_IFREG);
            // A tar header states the length ahead of the data, so the size must be set before the
            // header is written.
            archive_entry_set_size(e.get(), static_cast<la_int64_t>(m.content.size()));
            break;
        case K::Dir: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
        case K::Symlink:
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_symlink(e.get(), m.content.c_str());
            break;
        case K::Hardlink:
            // Tar has no file type of its own for hard links in libarchive's entry: it is a
            // regular file with a link target, and no data follows.
            archive_entry_set_filetype(e.get(), AE_IFREG);
            archive_entry_set_hardlink(e.get(), m.content.c_str());
            break;
        case K::Fifo: archive_entry_set_filetype(e.get(), AE_IFIFO); break;
        case K::CharDevice:
            archive_entry_set_filetype(e.get(), AE_IFCHR);
            archive_entry_set_rdev(e.get(), 0x0103);  // like /dev/null
            break;
        case K::BlockDevice:
            archive_entry_set_filetype(e.get(), AE_IFBLK);
            archive_entry_set_rdev(e.get(), 0x0700);
            break;
        }
        // Libarchive's codes fall as things get worse, so a mere warning passes and only a failed
        // or fatal header throws.
        if (archive_write_header(a.get(), e.get()) < ARCHIVE_WARN)
            throw std::runtime_error(archive_error_string(a.get()));
        // For links the content is the target, already in the header, and must not be written
        // again as data.
        if (m.kind == Member::Kind::File && !m.content.empty())
            archive_write_data(a.get(), m.content.data(), m.content.size());
    }
    archive_write_close(a.get());
}

}  // namespace velanto::fixture
