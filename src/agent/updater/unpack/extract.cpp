// Every member is judged against the staging tree as it is on disk at that moment (symbolic
// links that earlier members made are resolved), and only then written. A later link can still
// change what an earlier one means, so once the archive is read every link in the tree is
// resolved again, step by step, and must stay inside. Nothing else writes into the staging
// directory meanwhile: it is ours, beside the bundle. The package is hashed as it is read.
#include "agent/updater/unpack/extract.h"

#include <archive.h>
#include <archive_entry.h>

#include <QFile>
#include <QString>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/updater/fetch/free_space.h"
#include "agent/updater/fetch/sha256.h"
#include "agent/updater/unpack/staged_file.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace fs = std::filesystem;

namespace {

constexpr char NO_SINGLE_APP[] = "更新包内容异常：未找到唯一的 .app";
constexpr char NO_SINGLE_PROGRAM[] = "更新包内容异常：应只含一个程序文件";

// Only bits within 0755 survive: no set-uid, set-gid, sticky or group/other write.
constexpr unsigned MODE_MASK = 0755;
constexpr unsigned OWNER_EXEC = 0100;
constexpr unsigned ANY_EXEC = 0111;
constexpr unsigned OWNER_RW = 0600;
// Links followed while one path is resolved, as the system allows (Linux's MAXSYMLINKS).
constexpr int MAX_LINK_STEPS = 40;
constexpr std::size_t READ_PIECE_BYTES = 65536;

using Archive = std::unique_ptr<archive, decltype(&archive_read_free)>;

// A member's name as a message shows it: valid UTF-8 whatever the archive holds.
std::string shown(std::string_view name) {
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toStdString();
}

[[noreturn]] void refuse(const char* what, std::string_view name) {
    throw UpdateError(std::string("更新包内容异常：") + what + ": " + shown(name));
}

[[noreturn]] void reader_failed(archive* a) {
    const char* message = archive_error_string(a);
    throw std::runtime_error(message && *message ? message : "无法读取更新包");
}

bool inside(const fs::path& root, const fs::path& path) {
    const auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

// The path with every symbolic link of its existing part resolved, without a trailing "/".
fs::path resolved(const fs::path& path) {
    fs::path result = fs::weakly_canonical(path);
    if (result.has_relative_path() && result.filename().empty()) result = result.parent_path();
    return result;
}

// Creates the missing directories of `dir` below `root`. `dir` is resolved, so what exists of it
// is a real directory; a component that exists as anything else stops the member.
void make_parents(const fs::path& root, const fs::path& dir, std::string_view name) {
    fs::path at = root;
    for (const auto& part : dir.lexically_relative(root)) {
        if (part.empty() || part == ".") continue;
        at /= part;
        const fs::file_status status = fs::symlink_status(at);
        if (status.type() == fs::file_type::not_found) {
            fs::create_directory(at);
        } else if (status.type() != fs::file_type::directory) {
            refuse("成员路径与已有内容冲突", name);
        }
    }
}

// Clears the name for a member that is not a directory: an earlier file or link of the same
// name is replaced (removing a link never touches what it points to); a directory is not.
void clear_name(const fs::path& path, std::string_view name) {
    const fs::file_status status = fs::symlink_status(path);
    if (status.type() == fs::file_type::not_found) return;
    if (status.type() == fs::file_type::directory) refuse("成员路径与已有内容冲突", name);
    fs::remove(path);
}

unsigned file_mode(archive_entry* entry) {
    unsigned mode = static_cast<unsigned>(archive_entry_perm(entry)) & MODE_MASK;
    if (!(mode & OWNER_EXEC)) mode &= ~ANY_EXEC;
    return mode | OWNER_RW;
}

class Extractor {
public:
    Extractor(archive* a, fs::path root, std::uintmax_t max_bytes, std::uintmax_t max_members, bool single)
        : a_(a), root_(std::move(root)), max_bytes_(max_bytes), max_members_(max_members), single_(single) {}

    void member(archive_entry* entry) {
        if (++members_ > 1 && single_) throw UpdateError(NO_SINGLE_PROGRAM);
        if (members_ > max_members_)
            throw UpdateError("更新包内容异常：成员超过 " + std::to_string(max_members_) + " 个");
        const char* raw = archive_entry_pathname(entry);
        const std::string name = raw ? raw : "";
        std::string_view rel = name;
        while (rel.starts_with('/')) rel.remove_prefix(1);
        if (fs::path(rel).is_absolute() || fs::path(rel).has_root_name())
            refuse("成员路径越界", name);
        // `place` is where the member goes: a link already of its name is replaced, not followed.
        // Whatever such a link points to must still lie inside.
        const fs::path place = location(fs::path(rel));
        if (!inside(root_, place) || !inside(root_, resolved(place))) refuse("成员路径越界", name);

        if (const char* link = archive_entry_hardlink(entry)) {
            const fs::path source = link_source(link, root_, name);
            require_not_root(place, name);
            if (!fs::is_regular_file(fs::symlink_status(source))) refuse("硬链接目标不存在", name);
            prepare(place, name);
            fs::create_hard_link(source, place);
            fs::permissions(place, static_cast<fs::perms>(file_mode(entry)), fs::perm_options::replace);
            return;
        }
        switch (archive_entry_filetype(entry)) {
        case AE_IFDIR:
            make_parents(root_, resolved(place), name);
            return;
        case AE_IFLNK: {
            const char* link = archive_entry_symlink(entry);
            require_not_root(place, name);
            // Resolved from the directory the link will sit in, as the system will resolve it.
            link_source(link ? link : "", place.parent_path(), name);
            prepare(place, name);
            fs::create_symlink(fs::path(link), place);
            return;
        }
        case AE_IFREG:
            if (place == root_) refuse("成员路径无效", name);
            prepare(place, name);
            detail::write_new_file(place, file_mode(entry), [this] { return next_piece(); });
            return;
        default:
            refuse("不允许的特殊文件", name);
        }
    }

private:
    // The member's path below the root with its directories resolved and its own name kept.
    fs::path location(fs::path rel) const {
        if (rel.has_relative_path() && rel.filename().empty()) rel = rel.parent_path();
        if (rel.empty() || rel.filename() == "." || rel.filename() == "..") return resolved(root_ / rel);
        return resolved(root_ / rel.parent_path()) / rel.filename();
    }

    // The checked place a link points to, resolved from `base`.
    fs::path link_source(std::string_view link, const fs::path& base, std::string_view name) const {
        const fs::path target(link);
        if (link.empty() || target.is_absolute() || target.has_root_directory() || target.has_root_name())
            refuse("链接目标越界", name);
        const fs::path source = resolved(base / target);
        if (!inside(root_, source)) refuse("链接目标越界", name);
        return source;
    }

    void require_not_root(const fs::path& target, std::string_view name) const {
        if (target == root_) refuse("链接不能是暂存目录本身", name);
    }

    void prepare(const fs::path& target, std::string_view name) const {
        make_parents(root_, target.parent_path(), name);
        clear_name(target, name);
    }

    std::string_view next_piece() {
        const la_ssize_t n = archive_read_data(a_, buffer_.data(), buffer_.size());
        if (n < 0) reader_failed(a_);
        // Checked before the piece is written: the limit is never passed on the disk.
        written_ += static_cast<std::uintmax_t>(n);
        if (written_ > max_bytes_)
            throw UpdateError("更新包内容异常：解压后的数据超过上限（" + std::to_string(max_bytes_) +
                              " 字节）");
        return {buffer_.data(), static_cast<std::size_t>(n)};
    }

    archive* a_;
    fs::path root_;
    std::uintmax_t max_bytes_;
    std::uintmax_t max_members_;
    bool single_;
    std::uintmax_t members_ = 0;
    std::uintmax_t written_ = 0;
    std::array<char, 65536> buffer_{};
};

// The package's bytes as the reader asks for them, each added to the digest on the way: the
// digest is of exactly the bytes that were extracted, read once.
class HashedPackage {
public:
    explicit HashedPackage(const fs::path& path) : file_(path) {}
    bool open() { return file_.open(QIODevice::ReadOnly); }
    QString error() const { return file_.errorString(); }

    // libarchive's read callback.
    static la_ssize_t read(archive* a, void* self, const void** out) {
        auto* package = static_cast<HashedPackage*>(self);
        const qint64 n = package->next();
        if (n < 0) archive_set_error(a, EIO, "无法读取更新包: %s", qPrintable(package->error()));
        *out = package->buffer_.data();
        return static_cast<la_ssize_t>(n);
    }

    // The digest of the whole file: what the reader left after the archive's end is read too.
    std::string digest() {
        qint64 n = 0;
        while ((n = next()) > 0) {}
        if (n < 0) throw std::runtime_error("无法读取更新包: " + error().toStdString());
        return hash_.hex();
    }

private:
    qint64 next() {
        const qint64 n = file_.read(buffer_.data(), static_cast<qint64>(buffer_.size()));
        if (n > 0) hash_.add(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
        return n;
    }

    QFile file_;
    Sha256 hash_;
    std::array<char, READ_PIECE_BYTES> buffer_{};
};

// Resolves `rel` (relative to `root`) the way the system would, one name at a time: a link's
// target replaces it and is resolved in turn, ".." leaves the directory reached so far. Refuses
// an absolute target, any step above `root`, and more than MAX_LINK_STEPS links. `shown_name`
// names the link being judged.
void resolve_inside(const fs::path& root, const fs::path& rel, std::string_view shown_name) {
    std::vector<fs::path> pending(rel.begin(), rel.end());
    std::reverse(pending.begin(), pending.end());  // the next name at the back
    std::vector<fs::path> reached;                 // below root, each a real directory or missing
    int links = 0;
    while (!pending.empty()) {
        const fs::path part = std::move(pending.back());
        pending.pop_back();
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (reached.empty()) refuse("链接解析后越出暂存目录", shown_name);
            reached.pop_back();
            continue;
        }
        fs::path at = root;
        for (const auto& r : reached) at /= r;
        at /= part;
        if (!fs::is_symlink(fs::symlink_status(at))) {
            reached.push_back(part);
            continue;
        }
        if (++links > MAX_LINK_STEPS) refuse("链接层级过深", shown_name);
        const fs::path target = fs::read_symlink(at);
        if (target.is_absolute() || target.has_root_directory() || target.has_root_name())
            refuse("链接目标越界", shown_name);
        std::vector<fs::path> parts(target.begin(), target.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    }
}

// Every symbolic link of the extracted tree, resolved as it stands now.
void check_links(const fs::path& root) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        const fs::path rel = it->path().lexically_relative(root);
        resolve_inside(root, rel, rel.generic_string());
    }
}

// The one entry at the top, a regular file; nothing else may be there.
fs::path single_program(const fs::path& staging_root) {
    std::vector<fs::path> entries;
    for (const auto& item : fs::directory_iterator(staging_root)) entries.push_back(item.path());
    if (entries.size() != 1 || !fs::is_regular_file(fs::symlink_status(entries.front())))
        throw UpdateError(NO_SINGLE_PROGRAM);
    return entries.front();
}

fs::path single_bundle(const fs::path& staging_root) {
    std::vector<fs::path> bundles;
    for (const auto& item : fs::directory_iterator(staging_root)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with("._")) continue;
        // A real directory: the swap moves this entry itself into the bundle's place.
        if (name.ends_with(".app") && item.is_directory() && !item.is_symlink())
            bundles.push_back(item.path());
    }
    if (bundles.size() != 1) throw UpdateError(NO_SINGLE_APP);
    return bundles.front();
}

// Extracts every member under the rules; returns the staging directory, resolved.
fs::path extract_checked(const fs::path& tar_gz, const fs::path& staging_root,
                         const std::string& sha256, const ExtractLimits& limits, bool single) {
    const std::uintmax_t max_bytes = limits.bytes_for(fs::file_size(tar_gz));
    require_free_space(staging_root, max_bytes, "解压更新包");
    fs::create_directories(staging_root);
    const fs::path root = fs::canonical(staging_root);

    HashedPackage package(tar_gz);
    if (!package.open()) throw std::runtime_error("无法读取更新包: " + package.error().toStdString());
    Archive a(archive_read_new(), &archive_read_free);
    if (!a) throw std::runtime_error("无法读取更新包");
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
    if (archive_read_open(a.get(), &package, nullptr, &HashedPackage::read, nullptr) != ARCHIVE_OK)
        reader_failed(a.get());

    Extractor extractor(a.get(), root, max_bytes, limits.max_members, single);
    for (bool first = true;; first = false) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(a.get(), &entry);
        if (status == ARCHIVE_EOF && !first) break;
        if (status == ARCHIVE_EOF) throw std::runtime_error("更新包是空的");
        if (status < ARCHIVE_WARN) reader_failed(a.get());
        // The reader also takes an uncompressed tar; the package is gzip-compressed.
        if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
            throw std::runtime_error("更新包不是 gzip 压缩的 tar 归档");
        extractor.member(entry);
    }
    // Hours may have passed since the download: what was extracted must be what was verified.
    const std::string digest = package.digest();
    if (digest != sha256)
        throw UpdateError("更新包与清单不符（sha256 实际 " + digest.substr(0, 12) +
                          "…），请重新检查更新以下载");
    check_links(root);
    return root;
}

}  // namespace

std::uintmax_t ExtractLimits::bytes_for(std::uintmax_t package_bytes) const {
    const std::uintmax_t scaled =
        factor != 0 && package_bytes > UINTMAX_MAX / factor ? UINTMAX_MAX : package_bytes * factor;
    return std::max(scaled, floor_bytes);
}

fs::path extract_update(const fs::path& tar_gz, const fs::path& staging_root, const std::string& sha256,
                        const ExtractLimits& limits) {
    return staging_root /
           single_bundle(extract_checked(tar_gz, staging_root, sha256, limits, false)).filename();
}

fs::path extract_program(const fs::path& tar_gz, const fs::path& staging_root, const std::string& sha256,
                         const ExtractLimits& limits) {
    return staging_root /
           single_program(extract_checked(tar_gz, staging_root, sha256, limits, true)).filename();
}

}  // namespace velanto
