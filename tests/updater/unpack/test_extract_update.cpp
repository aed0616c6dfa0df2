/*
 * Builds small tar archives member by member, unpacks them with extract_update() or
 * extract_program(), and checks both what was written and which error came out. The fixture keeps
 * the package, the staging directory and a neighbour in one temporary directory, so a member that
 * climbs one level out shows up there. The digest handed over is computed from the package as it
 * lies on disk, except where a test passes another on purpose, so refusals come from the members.
 * Broken rules are expected as UpdateError with a known text, unreadable archives as some other
 * std::runtime_error.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/updater/fetch/download.h"
#include "agent/updater/fetch/free_space.h"
#include "agent/updater/unpack/extract.h"
#include "agent/updater/update_error.h"
#include "support/files.h"
#include "support/package_builder.h"

using namespace velanto;
using namespace velanto::fixture;
namespace fs = std::filesystem;

namespace {

// lstat reports a link itself instead of its target. The mask 07777 drops the file type but keeps
// set-uid, set-gid and sticky, which 0777 would hide.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    return st.st_mode & 07777;
}

unsigned current_umask() {
    // POSIX offers no way to read the umask without setting it, so it is set to 0 and put back at
    // once. It belongs to the whole process: no other thread may create files in between.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// A scratch directory holding the package, the staging directory and a neighbour "outside"
// with one file, which no member may reach.
class ExtractTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        top_ = fs::path(tmp_.path().toStdString());
        fs::create_directories(top_ / "outside");
        std::ofstream(top_ / "outside" / "secret") << "keep";
    }

    fs::path extract(const std::vector<Member>& members, bool gzip = true) {
        write_package(package(), members, gzip);
        // Hashing the package just written makes the digest check pass, so the outcome depends on
        // the members alone.
        return extract_update(package(), staging(), digest());
    }

    // The package's digest as the manifest names it.
    std::string digest() const { return hash_file(package()); }

    // Nothing but the package, the staging directory and the untouched neighbour.
    void expect_nothing_outside() const {
        // The sets are compared for equality, so the package and the staging directory must exist
        // as well. SetUp does not create the latter; call this only after an extraction that got
        // far enough to do so.
        std::set<std::string> names;
        for (const auto& item : fs::directory_iterator(top_)) names.insert(item.path().filename().string());
        EXPECT_EQ(names, (std::set<std::string>{"pkg.tar.gz", "stage", "outside"}));
        std::set<std::string> neighbours;
        for (const auto& item : fs::directory_iterator(top_ / "outside"))
            neighbours.insert(item.path().filename().string());
        EXPECT_EQ(neighbours, std::set<std::string>{"secret"});
        EXPECT_EQ(read_text(top_ / "outside" / "secret"), "keep");
        // A hard link to the file made from inside the staging directory would leave its content
        // alone but raise this count to 2.
        EXPECT_EQ(fs::hard_link_count(top_ / "outside" / "secret"), 1u);
    }

    fs::path package() const { return top_ / "pkg.tar.gz"; }
    fs::path staging() const { return top_ / "stage"; }

    QTemporaryDir tmp_;
    fs::path top_;
};

TEST_F(ExtractTest, AWellFormedBundleIsStagedWithSafeModesAndNoOwnerFromTheArchive) {
    Member foreign = file("/Velanto Agent.app/Contents/Resources/owned", "x");
    foreign.uid = 4321;
    const fs::path app = extract({
        dir("Velanto Agent.app", 0777),
        dir("Velanto Agent.app/Contents"),
        file("Velanto Agent.app/Contents/MacOS/velanto_agent", "#!/bin/sh\n", 04755),
        file("Velanto Agent.app/Contents/Info.plist", "<plist/>", 0666),
        file("Velanto Agent.app/Contents/Resources/setgid", "g", 02775),
        file("Velanto Agent.app/Contents/Resources/sticky", "s", 01777),
        file("Velanto Agent.app/Contents/Resources/group-exec-only", "e", 0477),
        file("Velanto Agent.app/Contents/Resources/nothing", "n", 0000),
        file("Velanto Agent.app/Contents/Resources/owner-only", "o", 0700),
        file("Velanto Agent.app/Contents/Frameworks/lib.dylib", "lib", 0751),
        symbolic_link("Velanto Agent.app/Contents/Frameworks/Current", "lib.dylib"),
        symbolic_link("Velanto Agent.app/Contents/Frameworks/Up", "../Info.plist"),
        hard_link("Velanto Agent.app/Contents/Frameworks/lib-again", "Velanto Agent.app/Contents/Frameworks/lib.dylib", 0644),
        foreign,
        file("._Velanto Agent.app", "apple double"),
        file("README", "beside the bundle"),
    });
    EXPECT_EQ(app, staging() / "Velanto Agent.app");
    const fs::path contents = app / "Contents";
    EXPECT_EQ(read_text(contents / "MacOS/velanto_agent"), "#!/bin/sh\n");

    // Set-uid, set-gid, sticky and group/other write go, execute goes entirely unless the owner
    // has it, and the owner gets read and write. 0477, for example, loses execute (0466), then
    // group/other write (0444), and gains owner read and write: 0644. lib.dylib starts as 0751,
    // but lib-again is the same inode, so the link's 0644 shows under both names.
    const struct {
        const char* file;
        unsigned mode;
    } modes[] = {
        {"MacOS/velanto_agent", 0755},        // set-uid cleared
        {"Info.plist", 0644},                 // group/other write cleared
        {"Resources/setgid", 0755},           // set-gid and group write cleared
        {"Resources/sticky", 0755},           // sticky and other write cleared
        {"Resources/group-exec-only", 0644},  // no owner execute: no execute at all, owner rw
        {"Resources/nothing", 0600},          // the owner always reads and writes
        {"Resources/owner-only", 0700},
        {"Frameworks/lib.dylib", 0644},       // the hard link's own mode was applied last
    };
    for (const auto& m : modes) EXPECT_EQ(mode_of(contents / m.file), m.mode) << m.file;

    EXPECT_EQ(fs::read_symlink(contents / "Frameworks/Current"), "lib.dylib");
    EXPECT_EQ(read_text(contents / "Frameworks/Up"), "<plist/>");
    EXPECT_TRUE(fs::equivalent(contents / "Frameworks/lib-again", contents / "Frameworks/lib.dylib"));
    // A leading "/" is dropped; the archive's owner is not applied.
    struct stat st {};
    ASSERT_EQ(::stat((contents / "Resources/owned").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // Directories keep the system's default, not the archive's 0777.
    EXPECT_EQ(mode_of(app), 0777u & ~current_umask());
    expect_nothing_outside();
}

TEST_F(ExtractTest, ALaterFileReplacesAnEarlierLinkOfItsNameInsteadOfWritingThroughIt) {
    const fs::path app = extract({
        file("A.app/target", "original"),
        symbolic_link("A.app/name", "target"),
        file("A.app/name", "new"),
    });
    // Opening "name" for writing without removing the link first would have put "new" here.
    EXPECT_EQ(read_text(app / "target"), "original");
    // symlink_status does not follow links. Asking is_regular_file about the path itself would
    // also say yes to a link that leads to a file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app / "name")));
    EXPECT_EQ(read_text(app / "name"), "new");
}

// Each archive breaks one rule; the extraction stops at that member with its name in the text
// and nothing lands outside the staging directory.
TEST_F(ExtractTest, EveryHostileMemberIsRefusedBeforeAnythingOfItIsWritten) {
    using K = Member::Kind;
    // Each link harmless when it is made, stored last first: once all are there, u1 is the
    // staging directory, each further u one level above, and Resources /etc/passwd.
    std::vector<Member> chain{dir("A.app"), symbolic_link("A.app/Resources", "u12/etc/passwd")};
    // u2 is "u1/..", one level above the staging directory, and u12 is eleven above. At the root
    // ".." stays at the root, so the chain reaches "/" from any staging directory at most eleven
    // levels deep.
    for (int n = 12; n >= 2; --n)
        chain.push_back(symbolic_link("A.app/u" + std::to_string(n), "u" + std::to_string(n - 1) + "/.."));
    chain.push_back(symbolic_link("A.app/u1", "d/.."));
    chain.push_back(symbolic_link("A.app/d", "."));
    // The link s shows why a target can't be judged once and for all. While d/e is absent,
    // "d/e/../.." reads as the staging directory itself. Once d/e points to ".", d/e is d, the
    // first ".." gives the staging directory and the second its parent, so s/outside/evil would
    // land in the neighbour. The member that goes through s is therefore the one refused, not s.
    const struct {
        const char* label;
        std::vector<Member> members;
        const char* error;
    } cases[] = {
        {"dot-dot", {dir("A.app"), file("../evil", "x")}, "成员路径越界: ../evil"},
        {"dot-dot inside a name", {file("A.app/../../evil", "x")}, "成员路径越界: A.app/../../evil"},
        {"escaping symlink", {symbolic_link("esc", "../outside")}, "链接目标越界: esc"},
        {"absolute symlink", {symbolic_link("A.app/etc", "/etc")}, "链接目标越界: A.app/etc"},
        {"file through a link that escapes once later members are in place",
         {dir("d"), symbolic_link("s", "d/e/../.."), symbolic_link("d/e", "."), file("s/outside/evil", "x")},
         "成员路径越界: s/outside/evil"},
        {"directory through that link",
         {dir("d"), symbolic_link("s", "d/e/../.."), symbolic_link("d/e", "."), dir("s/made")},
         "成员路径越界: s/made"},
        {"hard link to outside", {hard_link("h", "../outside/secret")}, "链接目标越界: h"},
        {"absolute hard link", {hard_link("h", "/etc/passwd")}, "链接目标越界: h"},
        {"hard link through a link to outside",
         {dir("d"), symbolic_link("s", "d/e/../.."), symbolic_link("d/e", "."), hard_link("h", "s/outside/secret")},
         "链接目标越界: h"},
        {"symlink as the staging directory", {symbolic_link("A.app/..", "A.app")}, "链接不能是暂存目录本身: A.app/.."},
        {"hard link as the staging directory", {file("f", "x"), hard_link(".", "f")}, "链接不能是暂存目录本身: ."},
        {"fifo", {dir("A.app"), special(K::Fifo, "A.app/pipe")}, "不允许的特殊文件: A.app/pipe"},
        {"character device", {special(K::CharDevice, "A.app/null")}, "不允许的特殊文件: A.app/null"},
        {"block device", {special(K::BlockDevice, "disk")}, "不允许的特殊文件: disk"},
        {"no bundle", {dir("Velanto.app.zip"), file("Velanto.app", "a file")}, "更新包内容异常：未找到唯一的 .app"},
        {"two bundles", {dir("A.app"), dir("B.app")}, "更新包内容异常：未找到唯一的 .app"},
        {"only a resource fork", {dir("._A.app")}, "更新包内容异常：未找到唯一的 .app"},
        {"bundle as a link", {dir("real"), symbolic_link("A.app", "real")}, "更新包内容异常：未找到唯一的 .app"},
        // Judged again once the archive is read.
        {"a chain of links that leads out only once all are there", chain, "链接解析后越出暂存目录: A.app/"},
        {"links that point at each other", {dir("A.app"), symbolic_link("A.app/a", "b"), symbolic_link("A.app/b", "a")},
         "链接层级过深: A.app/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A refused archive can leave its earlier members behind; an A.app from one case would
        // upset the search for a single bundle in the next.
        fs::remove_all(staging());
        try {
            extract(c.members);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            EXPECT_TRUE(std::string(e.what()).starts_with("更新包内容异常：")) << e.what();
        }
        expect_nothing_outside();
    }
}

TEST_F(ExtractTest, ThePackageMustStillHaveTheManifestsDigestEveryByteOfIt) {
    write_package(package(), {dir("A.app"), file("A.app/x", "x")}, true);
    // Taken before the padding is added, so it is the digest of the archive without its tail.
    const std::string good = digest();
    // Bytes after the archive's end are part of what the manifest named, too.
    std::ofstream(package(), std::ios::binary | std::ios::app) << std::string(4096, '\0');
    for (const std::string& expected : {good, std::string(64, '0')}) {
        fs::remove_all(staging());
        try {
            extract_update(package(), staging(), expected);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("更新包与清单不符（sha256 实际 " + digest().substr(0, 12)))
                << e.what();
        }
    }
    // The padded file passes with its own digest, so the tail was refused for the mismatch and not
    // for being there.
    EXPECT_NO_THROW(extract_update(package(), staging(), digest()));
}

TEST_F(ExtractTest, APackageThatIsNoGzipTarFailsWithTheReadersMessage) {
    // The cut gzip gives its length because the literal ends in a zero byte: built from the
    // pointer alone, the string would stop at 3 bytes instead of 4.
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"empty file", ""},
        {"text", "not an archive at all\n"},
        {"cut gzip", std::string("\x1f\x8b\x08\x00", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::ofstream(package(), std::ios::binary | std::ios::trunc) << c.bytes;
        // UpdateError is caught first to keep the two kinds apart: the digest matches and no
        // member was judged, so only the reader may fail here, and with a text of its own.
        try {
            extract_update(package(), staging(), digest());
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            ADD_FAILURE() << "the reader's failure is no rule refusal: " << e.what();
        } catch (const std::runtime_error& e) {
            EXPECT_STRNE(e.what(), "");
        }
    }
    // A well-formed but uncompressed tar is refused too.
    EXPECT_THROW(extract({dir("A.app")}, /*gzip=*/false), std::runtime_error);
    fs::remove_all(staging());
    // The same member passes once compressed, so the refusal above was about the missing gzip
    // layer.
    EXPECT_NO_THROW(extract({dir("A.app")}));
}

TEST_F(ExtractTest, ExtractionStopsAtItsLimitsAndALinuxPackageAtItsSecondMember) {
    // The second number is the limit on unpacked bytes, the third the one on members; both return
    // in the expected messages.
    const ExtractLimits limits{8, 65536, 50};
    std::vector<Member> many{dir("A.app")};
    for (int i = 0; i < 200; ++i) many.push_back(file("A.app/f" + std::to_string(i), ""));
    std::vector<Member> program_and_more{file("velanto_agent", "new program", 0755)};
    for (int i = 0; i < 200; ++i) program_and_more.push_back(file("extra" + std::to_string(i), ""));
    // The last two numbers are ceilings. The zeros are 4 MiB against a limit of 65536 bytes, in a
    // directory and one file: 2 entries. Of the 201 members at most 50 may be there, all without
    // content. The Linux package may leave its program only, and "new program" is 11 bytes.
    struct Case {
        const char* label;
        std::vector<Member> members;
        bool linux_package;
        std::string message;
        std::uintmax_t max_entries, max_bytes;  // what the staging directory may hold at the refusal
    } cases[] = {
        {"zeros", {dir("A.app"), file("A.app/zeros", std::string(4 << 20, '\0'))}, false,
         "更新包内容异常：解压后的数据超过上限（65536 字节）", 2, 65536},
        {"many members", many, false, "更新包内容异常：成员超过 50 个", 50, 0},
        {"a second member", program_and_more, true, "更新包内容异常：应只含一个程序文件", 1, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(staging());
        write_package(package(), c.members);
        try {
            if (c.linux_package)
                extract_program(package(), staging(), digest(), limits);
            else
                extract_update(package(), staging(), digest(), limits);
            ADD_FAILURE() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        std::uintmax_t entries = 0, bytes = 0;
        // Iterating throws if the staging directory is absent, so each refusal here has to come
        // after its creation.
        for (const auto& item : fs::recursive_directory_iterator(staging())) {
            ++entries;
            if (item.is_regular_file()) bytes += item.file_size();
        }
        EXPECT_LE(entries, c.max_entries);
        EXPECT_LE(bytes, c.max_bytes);
        expect_nothing_outside();
    }
}

TEST_F(ExtractTest, ExtractionNeedsRoomForItsLimitFirst) {
    write_package(package(), {dir("A.app"), file("A.app/x", "data")});
    const ExtractLimits limits{8, 1 << 20, 50};
    fs::path asked;
    // One byte less than needed, which is the margin plus the 1 MiB limit and not the size of the
    // package, whose file holds 4 bytes. The message rounds what is available down, 65 MiB less
    // one byte to 64 MB, and what is lacking up, one byte to 1 MB.
    detail::override_available_bytes([&](const fs::path& dir) {
        asked = dir;
        return std::optional<std::uintmax_t>(FREE_SPACE_MARGIN_BYTES + (1 << 20) - 1);
    });
    try {
        extract_update(package(), staging(), digest(), limits);
        ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "磁盘空间不足：解压更新包需要 65 MB（含 64 MB 余量），可用 64 MB，还差 1 MB");
    }
    // The override holds a reference to the local "asked" and would also answer for the extraction
    // below, so it is removed here.
    detail::override_available_bytes({});
    // The question is about the staging directory's own path, although the refusal comes before it
    // is created.
    EXPECT_EQ(asked, staging());
    EXPECT_FALSE(fs::exists(staging()));
    // Same package and same limits: only the answer about free space has changed.
    EXPECT_NO_THROW(extract_update(package(), staging(), digest(), limits));
}

}  // namespace
