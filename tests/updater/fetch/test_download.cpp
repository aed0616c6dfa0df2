// Manifest fetch and verified download against the real room server on loopback, over HTTP and
// over HTTPS with a throw-away certificate authority, with the server's scripted faults.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/net/tls.h"
#include "agent/updater/fetch/download.h"
#include "agent/updater/fetch/free_space.h"
#include "agent/updater/update_error.h"
#include "roomserver/roomserver.h"
#include "support/files.h"
#include "support/release.h"
#include "support/test_ca.h"

using namespace velanto;
using velanto::fixture::release_manifest;
using velanto::fixture::sha256_hex;
using velanto::fixture::write_file;
using velanto::roomserver::HttpScript;
using velanto::roomserver::RoomServer;
namespace fs = std::filesystem;

namespace {

// A fixed platform key, passed explicitly, so the tests do not depend on the machine that runs
// them.
const std::string KEY = "macos-arm64";
const std::string MANIFEST = "/update/manifest.json";

// Bytes that differ from piece to piece, so a shifted or repeated piece changes the digest.
std::string package_bytes(std::size_t n, unsigned seed = 1) {
    // The same length and seed give the same bytes, so a test can call this again instead of
    // keeping a copy. Another seed gives other content of equal length, which gets past size
    // checks and is told apart by its digest.
    std::string out(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly: the lowest
        // byte has a period of at most 256.
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// catches a missing file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The notes are built from the version, which lets a test tell from the result which manifest was
// used.
Json manifest_for(const std::string& version, const std::string& name, const std::string& bytes) {
    return release_manifest(version, KEY, name, bytes, "说明 " + version);
}

// What a call threw: its kind and message.
struct Thrown {
    // Tells the two kinds of failure apart. In these tests UpdateError stands for a release that
    // cannot be used, such as a bad manifest, digest or size, and for too little disk space;
    // network, HTTP and time-out failures arrive as other exceptions.
    bool update_error = false;
    std::string message;  // empty: nothing was thrown
};

Thrown thrown_by(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const UpdateError& e) {
        return {true, e.what()};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    return {};
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Thread-safe record of progress reports.
class Progress {
public:
    // The returned function keeps a pointer to this object, which must outlive the download. With
    // throw_after the value is recorded before the exception, so the reports can still be checked.
    ProgressFn fn(bool throw_after = false) {
        return [this, throw_after](int percent) {
            {
                std::lock_guard lock(mutex_);
                seen_.push_back(percent);
            }
            if (throw_after) throw std::runtime_error("display gone");
        };
    }
    // Returns a copy made under the lock, so the caller can walk through it without holding the
    // mutex.
    std::vector<int> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<int> seen_;
};

// Strictly rising, each at most 100, ending at 100.
::testing::AssertionResult rises_to_100(const std::vector<int>& p) {
    // With the last value at 100, strict rising keeps the earlier ones below it. {40, 100} passes,
    // {40, 40, 100} fails at index 1, and a lone {100} passes, so a test that wants steps in
    // between must check the count itself.
    if (p.empty() || p.back() != 100) return ::testing::AssertionFailure() << "does not end at 100";
    for (std::size_t i = 1; i < p.size(); ++i)
        if (p[i] <= p[i - 1]) return ::testing::AssertionFailure() << "not rising at " << i;
    return ::testing::AssertionSuccess();
}

// Gives each test its own directory tree with a "served" folder for the server and a "home" for
// the updater. updates_dir() follows HOME, so dest() points into that tree only between SetUp and
// TearDown.
class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        root_ = fs::path(tmp_.path().toStdString());
        fs::create_directories(served());
        // HOME belongs to the whole process, so the old value is kept for TearDown to put back
        // before the next test.
        old_home_ = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString((root_ / "home").string()));
    }
    void TearDown() override { qputenv("HOME", old_home_); }

    fs::path served() const { return root_ / "served"; }
    fs::path dest() const { return updates_dir(); }

    // The package file and a manifest naming it, both served.
    std::string publish(const std::string& version, const std::string& name,
                        const std::string& bytes) {
        // The manifest is derived from the same bytes as the file, so the two agree. A test that
        // wants a mismatch overwrites the file afterwards.
        write_file(served() / name, bytes);
        publish_manifest(manifest_for(version, name, bytes));
        return sha256_hex(bytes);
    }
    void publish_manifest(const Json& m) { write_file(served() / "manifest.json", m.dump()); }

    std::unique_ptr<RoomServer> start_server(RoomServer::Options o = {}) {
        // Set here whatever the caller passed, so the other options, such as the TLS files, can be
        // chosen freely while the folder stays the fixture's own.
        o.updates_dir = served();
        return std::make_unique<RoomServer>(o);
    }

    // Only finished packages: never a ".part".
    std::vector<std::string> dest_files() const {
        std::vector<std::string> names;
        // With an error code a missing directory yields an empty list instead of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dest(), ec))
            names.push_back(e.path().filename().string());
        // The order of directory iteration is unspecified, so the names are sorted to be
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }

    QTemporaryDir tmp_;
    fs::path root_;
    QByteArray old_home_;
};

// The main thread sits in join() for the whole transfer and runs no event loop, so the download
// has to work on a std::thread without help from it.
TEST_F(DownloadTest, DownloadsAndVerifiesOnAPlainThreadWhileTheMainThreadBlocks) {
    // An odd length, so reading in pieces of any even size ends with a short one.
    const std::string bytes = package_bytes(3 * 1048576 + 17);
    const std::string digest = publish("1.2.0", "velanto-1.2.0.tar.gz", bytes);
    auto server = start_server();
    EXPECT_EQ(dest(), root_ / "home" / ".config" / "Velanto" / "updates");

    Progress progress;
    DownloadResult result;
    Thrown failure;
    ::testing::internal::CaptureStderr();
    std::thread([&] {
        DownloadOptions options;
        options.on_progress = progress.fn();
        // The exception is caught inside the thread, because one that left the thread function
        // would end the process.
        failure = thrown_by([&] {
            result = download_verified(server->http_url() + MANIFEST, KEY, dest(), options);
        });
    }).join();
    const std::string log = ::testing::internal::GetCapturedStderr();

    // Fatal, as the fields of result below mean nothing when the download failed.
    ASSERT_EQ(failure.message, "");
    EXPECT_EQ(result.path, dest() / "velanto-1.2.0.tar.gz");
    EXPECT_EQ(result.version, "1.2.0");
    EXPECT_EQ(result.sha256, digest);
    EXPECT_EQ(result.size, static_cast<std::int64_t>(bytes.size()));
    EXPECT_EQ(result.notes, "说明 1.2.0");
    EXPECT_EQ(result.asset, manifest_for("1.2.0", "velanto-1.2.0.tar.gz", bytes)["assets"][KEY]);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(read_file(result.path) == bytes) << "file differs";
    EXPECT_EQ(dest_files(), std::vector<std::string>{"velanto-1.2.0.tar.gz"});
    EXPECT_TRUE(rises_to_100(progress.seen()));
    // More than two reports show that progress was given along the way and not just at the two
    // ends.
    EXPECT_GT(progress.seen().size(), 2u);
    // One request picks the package, and a second after the download checks that the release is
    // still the same.
    EXPECT_EQ(server->http_requests(MANIFEST), 2);
    EXPECT_EQ(server->http_requests("/update/velanto-1.2.0.tar.gz"), 1);
    EXPECT_TRUE(has(log, "INFO  更新包下载完成: velanto-1.2.0.tar.gz v1.2.0（" +
                             std::to_string(bytes.size()) + " 字节）"))
        << log;
}

// Each case downloads the same 2 MiB with a different mix of header and expected size, to show
// which total the percentages are based on.
TEST_F(DownloadTest, ProgressFollowsContentLengthElseTheManifestSize) {
    const std::string bytes = package_bytes(2 * 1048576);
    write_file(served() / "p.bin", bytes);
    const auto size = static_cast<std::int64_t>(bytes.size());
    struct Case {
        const char* label;
        // An empty string, unlike an absent value, makes the server leave the header out.
        std::optional<std::string> content_length;  // absent: the true one
        // Zero stands for an unknown size: the 2 MiB body still goes through, but without a header
        // there is no total and so no percentage to report.
        std::int64_t expected_size;
        bool throwing_callback;
        std::function<::testing::AssertionResult(const std::vector<int>&)> check;
    };
    auto rising = [](const std::vector<int>& p) {
        // rises_to_100 would accept a lone 100, so the count is checked first.
        if (p.size() < 2) return ::testing::AssertionFailure() << "a single report";
        return rises_to_100(p);
    };
    const Case cases[] = {
        // A size that would stop at 50 shows that the header is the total.
        {"Content-Length", std::nullopt, 2 * size, false, rising},
        {"no Content-Length", "", size, false, rising},
        {"callback that throws", std::nullopt, size, true, rising},
        {"no total at all", "", 0, false,
         [](const std::vector<int>& p) {
             return p.empty() ? ::testing::AssertionSuccess()
                              : ::testing::AssertionFailure() << "reported";
         }},
    };
    auto server = start_server();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpScript script;
        script.content_length = c.content_length;
        server->script_http("/update/p.bin", {script});
        Progress progress;
        // Shared by the cases, so each download has to start the file afresh; bytes added to the
        // earlier content would show as a difference.
        const fs::path file = root_ / "p.out";
        const Thrown t = thrown_by([&] {
            stream_download(server->http_url() + "/update/p.bin", file, c.expected_size,
                            progress.fn(c.throwing_callback));
        });
        // This also covers the throwing callback: its exception must not leave stream_download,
        // and the reports that follow must still reach 100.
        ASSERT_EQ(t.message, "");
        EXPECT_TRUE(read_file(file) == bytes) << "file differs";
        EXPECT_TRUE(c.check(progress.seen()));
    }
}

TEST_F(DownloadTest, ContentLengthThatIsNoIntegerOrPromisesMoreFailsTheDownload) {
    write_file(served() / "p.bin", package_bytes(1000));
    auto server = start_server();
    // The first four values are what a lenient parser might accept, and "1e3" would even equal the
    // true 1000 bytes. "1100" is refused on the header alone, since the body has just 1000 bytes.
    // The last case promises 1000 bytes and cuts the connection after 600, which counts as a
    // network failure.
    struct Case {
        std::string content_length;
        std::int64_t cut_after;
        std::string message;
        bool update_error = false;
    } cases[] = {
        {"abc", -1, "Content-Length 不是整数（abc）"},
        {"12.5", -1, "Content-Length 不是整数（12.5）"},
        {"1e3", -1, "Content-Length 不是整数（1e3）"},
        {"0x10", -1, "Content-Length 不是整数（0x10）"},
        {"1100", -1, "下载失败：服务器发送的数据超过清单声明的大小（1000 字节）", true},
        {"1000", 600, "网络请求失败: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_length);
        HttpScript script;
        script.content_length = c.content_length;
        script.cut_after = c.cut_after;
        server->script_http("/update/p.bin", {script});
        const Thrown t = thrown_by(
            [&] { stream_download(server->http_url() + "/update/p.bin", root_ / "p.out", 1000); });
        // An unreadable or broken-off answer is a plain failure, while a size that contradicts the
        // manifest is an UpdateError.
        EXPECT_EQ(t.update_error, c.update_error);
        EXPECT_TRUE(has(t.message, c.message)) << t.message;
    }
}

// The served file has the length the manifest gives but other content, so the size check passes
// and the digest alone fails, round after round.
TEST_F(DownloadTest, DigestThatNeverMatchesGivesUpAfterThreeRounds) {
    const std::string bytes = package_bytes(300000);
    publish("1.2.0", "pkg.bin", bytes);
    write_file(served() / "pkg.bin", package_bytes(300000, 2));  // not what the manifest says
    const std::string actual = sha256_hex(package_bytes(300000, 2));
    fs::create_directories(dest());
    // A finished package of the same name must neither be taken as the result nor be lost when the
    // new download fails.
    write_file(dest() / "pkg.bin", "finished earlier");
    auto server = start_server();

    Progress progress;
    DownloadOptions options;
    options.on_progress = progress.fn();
    ::testing::internal::CaptureStderr();
    const Thrown t =
        thrown_by([&] { download_verified(server->http_url() + MANIFEST, KEY, dest(), options); });
    const std::string log = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(t.update_error);
    // The message carries the round and the first 12 hex digits of the digest that was found.
    EXPECT_EQ(t.message, "更新下载失败（已尝试 3 轮）：sha256 校验失败（第 3 轮，实际 " +
                             actual.substr(0, 12) + "…）");
    EXPECT_EQ(server->http_requests(MANIFEST), 3);  // no second manifest after a bad digest
    // One package request for each of the three rounds.
    EXPECT_EQ(server->http_requests("/update/pkg.bin"), 3);
    EXPECT_EQ(dest_files(), std::vector<std::string>{"pkg.bin"});
    EXPECT_EQ(read_file(dest() / "pkg.bin"), "finished earlier");
    EXPECT_TRUE(has(log, "WARNING 更新包校验失败，将重下: sha256 校验失败（第 1 轮，实际 " +
                             actual.substr(0, 12) + "…）"))
        << log;
    // Each round counts from the start again.
    const auto seen = progress.seen();
    // The whole body arrives before the digest is compared, so each failed round still gets to
    // 100.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 100), 3);
}

// The scripted manifests play a publisher who replaces the release while the package is on its
// way. Both packages stay served, so each download succeeds by itself and the comparison of the
// two manifests decides.
TEST_F(DownloadTest, ManifestChangedDuringTheDownloadStartsAFreshRound) {
    const std::string old_bytes = package_bytes(200000, 1), new_bytes = package_bytes(200000, 2);
    write_file(served() / "pkg-1.2.0.bin", old_bytes);
    write_file(served() / "pkg-1.2.1.bin", new_bytes);
    const std::string a = manifest_for("1.2.0", "pkg-1.2.0.bin", old_bytes).dump();
    const std::string b = manifest_for("1.2.1", "pkg-1.2.1.bin", new_bytes).dump();
    auto body = [](const std::string& text) {
        HttpScript s;
        s.body = text;
        return s;
    };

    {
        SCOPED_TRACE("changed once: the next round takes the newer release");
        auto server = start_server();
        // Round one reads a, then b after its package, and is dropped. Round two reads b twice, as
        // the last scripted answer repeats, which makes four requests in all.
        server->script_http(MANIFEST, {body(a), body(b)});
        Progress progress;
        DownloadOptions options;
        options.on_progress = progress.fn();
        ::testing::internal::CaptureStderr();
        DownloadResult r;
        const Thrown t = thrown_by(
            [&] { r = download_verified(server->http_url() + MANIFEST, KEY, dest(), options); });
        const std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(t.message, "");
        EXPECT_EQ(r.version, "1.2.1");
        EXPECT_EQ(r.notes, "说明 1.2.1");
        EXPECT_EQ(r.path, dest() / "pkg-1.2.1.bin");
        EXPECT_EQ(server->http_requests(MANIFEST), 4);
        // The package of round one was complete and matched its digest, yet it must not show up
        // here, because its release was replaced before the round ended.
        EXPECT_EQ(dest_files(), std::vector<std::string>{"pkg-1.2.1.bin"});
        EXPECT_TRUE(has(log, "WARNING 下载期间发布方更新了清单（第 1 轮），将重下")) << log;
        const auto seen = progress.seen();
        const auto first_100 = std::find(seen.begin(), seen.end(), 100);
        ASSERT_NE(first_100, seen.end());
        // Checked before the next line reads the element after the first 100.
        ASSERT_NE(first_100 + 1, seen.end());
        EXPECT_LT(*(first_100 + 1), 100);  // the second round starts low again
    }
    {
        SCOPED_TRACE("changed in every round");
        auto server = start_server();
        // Two answers for each round, and they differ each time, so all three rounds are used up
        // after six requests.
        server->script_http(MANIFEST, {body(a), body(b), body(a), body(b), body(a), body(b)});
        const Thrown t =
            thrown_by([&] { download_verified(server->http_url() + MANIFEST, KEY, dest()); });
        EXPECT_TRUE(t.update_error);
        EXPECT_EQ(t.message, "更新下载失败（已尝试 3 轮）：下载期间发布方更新了清单（第 3 轮）");
        EXPECT_EQ(server->http_requests(MANIFEST), 6);
    }

    // What counts as a change: another digest, no asset, another version text.
    Json other_sha = Json::parse(a);
    other_sha["assets"][KEY]["sha256"] = std::string(64, '0');
    Json no_asset = Json::parse(a);
    // The entry moves to another platform's key, so the second manifest offers nothing for KEY.
    no_asset["assets"] = {{"windows-x64", other_sha["assets"][KEY]}};
    Json other_version = Json::parse(a);
    // As a version number this could pass for 1.2.0; the comparison goes by the text and sees a
    // change.
    other_version["version"] = "1.2.0.0";
    Json same_but_notes = Json::parse(a);
    same_but_notes["notes"] = "另一份说明";
    struct Case {
        const char* label;
        Json second;
        bool changed;
    } cases[] = {
        {"other sha256", other_sha, true},
        {"no asset", no_asset, true},
        {"other version text", other_version, true},
        {"other notes only", same_but_notes, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto server = start_server();
        server->script_http(MANIFEST, {body(a), body(c.second.dump())});
        DownloadOptions options;
        // With a single round a change becomes the final error. With more rounds the next one
        // would start from the second manifest and blur what was detected.
        options.max_rounds = 1;
        const Thrown t = thrown_by(
            [&] { download_verified(server->http_url() + MANIFEST, KEY, dest(), options); });
        // An empty message is success: new notes alone leave the download valid.
        EXPECT_EQ(
            t.message,
            c.changed ? "更新下载失败（已尝试 1 轮）：下载期间发布方更新了清单（第 1 轮）" : "");
    }
}

// Unlike a digest mismatch or a replaced manifest, these failures must not start another round.
// The request counts show at which step each case stopped.
TEST_F(DownloadTest, OtherFailuresEndTheDownloadAtOnce) {
    const std::string bytes = package_bytes(300000);
    publish("1.2.0", "pkg.bin", bytes);
    fs::create_directories(dest());
    auto status = [](int code) {
        HttpScript s;
        s.status = code;
        return s;
    };
    auto body = [](const std::string& text) {
        HttpScript s;
        s.body = text;
        return s;
    };
    HttpScript stall;  // the body stops coming (a resent request would hide a cut connection)
    stall.pause_ms = 3000;
    const std::string no_platform = [&] {
        Json m = manifest_for("1.2.0", "pkg.bin", bytes);
        m["assets"] = {{"windows-x64", m["assets"][KEY]}};
        return m.dump();
    }();

    // Without a length header the excess can be noticed only by counting the bytes as they arrive.
    HttpScript longer_unannounced = body(bytes + package_bytes(300000, 3));
    longer_unannounced.content_length = "";
    struct Case {
        const char* label;
        // An empty list leaves that path unscripted, so the server answers with the published
        // file. A default HttpScript within a list does the same for one request, as in the case
        // where only the second manifest fails.
        std::vector<HttpScript> manifest, package;
        bool update_error;
        std::string message;  // a part of it
        // In the case that fails in round two, "wrong" fails the digest check and starts a new
        // round without a second look at the manifest, then the stalled body times out: two
        // requests for each.
        int manifests, packages;
    } cases[] = {
        {"manifest 404", {status(404)}, {}, false, "HTTP 状态 404", 1, 0},
        {"manifest not JSON", {body("<html>")}, {}, true, "清单不是合法 JSON: ", 1, 0},
        {"manifest invalid", {body(R"({"schema": 2})")}, {}, true, "不支持的清单 schema: 2", 1, 0},
        {"no package for the platform",
         {body(no_platform)},
         {},
         true,
         "清单中没有当前平台（macos-arm64）的更新包",
         1,
         0},
        {"package 500", {}, {status(500)}, false, "HTTP 状态 500", 1, 1},
        {"second manifest 503", {HttpScript{}, status(503)}, {}, false, "HTTP 状态 503", 2, 1},
        {"network failure in round two", {}, {body("wrong"), stall}, false, "网络请求超时", 2, 2},
        {"package longer than announced", {}, {body(bytes + "!")}, true, "超过清单声明的大小（300000 字节）", 1, 1},
        {"package longer without a length", {}, {longer_unannounced}, true, "超过清单声明的大小（300000 字节）", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Written anew for each case, as the check at the end needs this exact content.
        write_file(dest() / "pkg.bin", "finished earlier");
        // A new server for each case, so its request counts start at zero.
        auto server = start_server();
        if (!c.manifest.empty()) server->script_http(MANIFEST, c.manifest);
        if (!c.package.empty()) server->script_http("/update/pkg.bin", c.package);
        DownloadOptions options;
        // Passes the call on with a 0.3 s time-out, well below the 3 s pause of the stalled body,
        // so that case fails soon.
        options.stream_fn = [](const std::string& url, const fs::path& file, std::int64_t size,
                               const ProgressFn& p) { stream_download(url, file, size, p, 0.3); };
        const Thrown t = thrown_by(
            [&] { download_verified(server->http_url() + MANIFEST, KEY, dest(), options); });
        EXPECT_EQ(t.update_error, c.update_error);
        EXPECT_TRUE(has(t.message, c.message)) << t.message;
        EXPECT_EQ(server->http_requests(MANIFEST), c.manifests);
        EXPECT_EQ(server->http_requests("/update/pkg.bin"), c.packages);
        // The list holds the earlier package alone, so no partial file was left beside it.
        EXPECT_EQ(dest_files(), std::vector<std::string>{"pkg.bin"});
        EXPECT_EQ(read_file(dest() / "pkg.bin"), "finished earlier");
    }
}

// The server sends 4 MiB without a length while 1000 bytes are expected, so the limit has to act
// during the transfer.
TEST_F(DownloadTest, TheBodyStopsAtTheAnnouncedSize) {
    write_file(served() / "big.bin", package_bytes(4 << 20));
    auto server = start_server();
    HttpScript unannounced;
    unannounced.content_length = "";
    server->script_http("/update/big.bin", {unannounced});
    const fs::path file = root_ / "big.part";
    const Thrown t = thrown_by([&] { stream_download(server->http_url() + "/update/big.bin", file, 1000); });
    EXPECT_TRUE(t.update_error);
    EXPECT_EQ(t.message, "下载失败：服务器发送的数据超过清单声明的大小（1000 字节）");
    // file_size throws when the file is missing, so this also shows that stream_download leaves
    // its partial file to the caller.
    EXPECT_LE(fs::file_size(file), 1000u);
}

TEST_F(DownloadTest, ADownloadNeedsRoomForThePackageAndAMargin) {
    const std::string bytes = package_bytes(3 << 20);
    publish("1.2.0", "pkg.bin", bytes);
    auto server = start_server();
    // The need is 3 MiB for the package plus a margin of 64, hence 67 MB, and exactly that much is
    // enough. One byte less shows how the message rounds: what is available goes down to 66, what
    // is lacking goes up to 1. With 10 available, 57 are lacking.
    struct Case {
        std::uintmax_t available;
        std::string message;  // empty: the download goes ahead
    } cases[] = {
        {(3u << 20) + FREE_SPACE_MARGIN_BYTES, ""},
        {(3u << 20) + FREE_SPACE_MARGIN_BYTES - 1,
         "磁盘空间不足：下载更新包需要 67 MB（含 64 MB 余量），可用 66 MB，还差 1 MB"},
        {10u << 20, "磁盘空间不足：下载更新包需要 67 MB（含 64 MB 余量），可用 10 MB，还差 57 MB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.available);
        std::error_code ec;
        // Removes the package that an earlier case may have finished, so each case starts without
        // a download directory.
        fs::remove_all(dest(), ec);
        fs::path asked;
        // The replacement refers to locals of this pass, so it is taken out again below before
        // they go out of scope. thrown_by catches the failure, so that line is reached in the
        // failing cases too.
        detail::override_available_bytes([&](const fs::path& dir) {
            asked = dir;
            return std::optional<std::uintmax_t>(c.available);
        });
        // The server is shared by the cases and its count keeps growing, so the difference is what
        // matters.
        const int before = server->http_requests("/update/pkg.bin");
        const Thrown t = thrown_by([&] { download_verified(server->http_url() + MANIFEST, KEY, dest()); });
        detail::override_available_bytes({});
        EXPECT_EQ(asked, dest());
        EXPECT_EQ(t.message, c.message);
        EXPECT_EQ(t.update_error, !c.message.empty());
        // A refusal has to come before the package is requested.
        EXPECT_EQ(server->http_requests("/update/pkg.bin") - before, c.message.empty() ? 1 : 0);
    }
}

TEST_F(DownloadTest, ManifestBodyLimitAndByteOrderMark) {
    auto server = start_server();
    const std::string object = R"({"schema": 1})";
    auto padded = [&](std::size_t total) {
        // Spaces after the object are valid JSON, so the body can be given any length without
        // changing its meaning. The total must not be smaller than the object, or the subtraction
        // would wrap.
        return object + std::string(total - object.size(), ' ');
    };
    // The three bytes of the byte-order mark count towards the limit: 3 + 1048573 is exactly
    // 1048576. The last case has no length header, so the limit must be found while reading.
    struct Case {
        const char* label;
        std::string body;
        std::optional<std::string> content_length;
        std::string failure;
    } cases[] = {
        {"exactly 1 MiB", padded(1048576), std::nullopt, ""},
        {"1 MiB with a byte-order mark", "\xEF\xBB\xBF" + padded(1048573), std::nullopt, ""},
        {"one byte more", padded(1048577), std::nullopt, "清单体积超过上限"},
        {"far more, no Content-Length", padded(8 * 1048576), "", "清单体积超过上限"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        HttpScript s;
        s.body = c.body;
        s.content_length = c.content_length;
        server->script_http(MANIFEST, {s});
        Json got;
        const Thrown t = thrown_by([&] { got = fetch_manifest(server->http_url() + MANIFEST); });
        EXPECT_EQ(t.message, c.failure);
        if (c.failure.empty()) {
            // An object with nothing but a schema is accepted, so fetch_manifest parses without
            // checking the fields. The extra parentheses keep the comma in the braces from
            // splitting the macro's arguments.
            EXPECT_EQ(got, (Json{{"schema", 1}}));
        } else {
            EXPECT_TRUE(t.update_error);
        }
    }
}

TEST_F(DownloadTest, RequestFailuresAreDescribed) {
    auto server = start_server();
    HttpScript loop;
    loop.status = 302;
    // The address redirects to itself, so only the limit on redirects ends the request.
    loop.location = "/loop";
    server->script_http("/loop", {loop});
    HttpScript stall;
    stall.body = "{}";
    stall.pause_ms = 5000;
    server->script_http("/stall", {stall});
    HttpScript long_error;
    long_error.status = 503;
    // Longer than the 1 MiB allowed for a manifest: the failure must still name the HTTP status,
    // not the size.
    long_error.body = std::string(3 * 1048576, 'x');
    server->script_http("/long-error", {long_error});
    // Starts a server to learn a free port and destroys it on return, so nothing is listening
    // there when the request is made. The other server is already running and holds a different
    // port.
    const int closed_port = [] {
        RoomServer gone;
        return gone.port();
    }();

    struct Case {
        std::string url;
        double timeout_s;
        std::string message;
    } cases[] = {
        {server->http_url() + "/update/missing.json", 10, "HTTP 状态 404 Not Found"},
        {server->http_url() + "/long-error", 10, "HTTP 状态 503 Service Unavailable"},
        {server->http_url() + "/loop", 10, "重定向超过 5 次"},
        {server->http_url() + "/stall", 0.3, "网络请求超时：0.3 秒内没有收到数据"},
        {"http://127.0.0.1:" + std::to_string(closed_port) + MANIFEST, 10, "网络请求失败: "},
        {"file:///etc/hostname", 10, "不支持的网址: file:///etc/hostname"},
        {"not a url", 10, "不支持的网址: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const Thrown t = thrown_by([&] { fetch_manifest(c.url, c.timeout_s); });
        // None of these says anything about the release itself, so none may be an UpdateError.
        EXPECT_FALSE(t.update_error);
        EXPECT_TRUE(has(t.message, c.message)) << t.message;
    }
}

TEST_F(DownloadTest, TimeOutBoundsEachWaitNotTheWholeTransfer) {
    const std::string bytes = package_bytes(30000);
    write_file(served() / "slow.bin", bytes);
    auto server = start_server();
    HttpScript slow;
    slow.bytes_per_s = 20000;  // 1000 bytes every 50 ms: 1.5 s in all, longer than the time-out
    server->script_http("/update/slow.bin", {slow});
    const fs::path file = root_ / "slow.out";
    // Data keeps arriving within the 1.0 s allowed for each wait. If that limit held for the whole
    // transfer, it would stop after about 20000 of the 30000 bytes.
    const Thrown t = thrown_by(
        [&] { stream_download(server->http_url() + "/update/slow.bin", file, 30000, {}, 1.0); });
    EXPECT_EQ(t.message, "");
    EXPECT_TRUE(read_file(file) == bytes) << "file differs";
}

TEST_F(DownloadTest, AManifestThatDripsFailsAtItsDeadline) {
    publish("1.2.0", "pkg.bin", package_bytes(10));
    auto server = start_server();
    HttpScript drip;
    drip.bytes_per_s = 40;  // 2 bytes every 50 ms: each wait is short, the whole takes seconds
    server->script_http(MANIFEST, {drip});
    // The 10 s for a single wait is never reached; the 0.5 s for the whole request ends it after
    // about 20 bytes. The message names the limit that was hit.
    const Thrown t = thrown_by([&] { fetch_manifest(server->http_url() + MANIFEST, 10, 0.5); });
    EXPECT_FALSE(t.update_error);
    EXPECT_TRUE(has(t.message, "网络请求超时：0.5 秒内未完成（http://")) << t.message;
}

// The package counterpart of the manifest deadline: the time allowed grows with the expected size,
// so a large package is not held to the limit of a small one.
TEST_F(DownloadTest, APackageThatDripsFailsAtTheDeadlineScaledToItsSize) {
    write_file(served() / "drip.bin", package_bytes(1000));
    auto server = start_server();
    HttpScript drip;
    drip.bytes_per_s = 40;  // 2 bytes every 50 ms: each wait is short, the whole takes 25 s
    server->script_http("/update/drip.bin", {drip});
    // 0.2 s plus 1000 bytes at 1000 bytes/s.
    const DownloadPace pace{0.2, 1000};
    const Thrown t = thrown_by([&] {
        stream_download(server->http_url() + "/update/drip.bin", root_ / "drip.out", 1000, {}, 10, pace);
    });
    EXPECT_FALSE(t.update_error);
    // The deadline is 0.2 + 1000 / 1000 = 1.2 s, which the message rounds up to 2.
    EXPECT_EQ(t.message, "下载超时：更新包（1000 字节）未能在 2 秒内下载完，已放弃");
}

// Puts a symbolic link where the partial file belongs. Opening that path for writing in the plain
// way would overwrite the link's target.
TEST_F(DownloadTest, ALinkPlantedAtThePartFileIsNeverFollowed) {
    const std::string bytes = package_bytes(1000);
    write_file(served() / "p.bin", bytes);
    auto server = start_server();
    write_file(root_ / "elsewhere", "not ours to write");
    fs::create_symlink(root_ / "elsewhere", root_ / "p.part");
    EXPECT_EQ(thrown_by([&] { stream_download(server->http_url() + "/update/p.bin", root_ / "p.part", 1000); }).message,
              "");
    EXPECT_EQ(read_file(root_ / "elsewhere"), "not ours to write");
    // The link itself is replaced by a regular file, and the download ends up in that.
    EXPECT_FALSE(fs::is_symlink(root_ / "p.part"));
    EXPECT_TRUE(read_file(root_ / "p.part") == bytes);
}

TEST_F(DownloadTest, RedirectsAreFollowedForManifestAndPackage) {
    const std::string bytes = package_bytes(100000);
    publish("1.2.0", "pkg.bin", bytes);
    auto server = start_server();
    HttpScript to_manifest;
    to_manifest.status = 302;
    // A location without scheme and host, which must be resolved against the address that was
    // asked. The package redirect below uses a full address, so both forms are covered.
    to_manifest.location = MANIFEST;
    server->script_http("/old/manifest.json", {to_manifest});
    // The package's name resolves beside the old address, which sends it on too.
    HttpScript to_package;
    to_package.status = 307;
    to_package.location = server->http_url() + "/update/pkg.bin";
    server->script_http("/old/pkg.bin", {to_package});

    const DownloadResult r =
        download_verified(server->http_url() + "/old/manifest.json", KEY, dest());
    EXPECT_TRUE(read_file(r.path) == bytes) << "file differs";
    // Shows that the package name was joined to the address first asked for, not to the one the
    // manifest finally came from.
    EXPECT_EQ(server->http_requests("/old/pkg.bin"), 1);
    EXPECT_EQ(server->http_requests("/update/pkg.bin"), 1);
}

TEST(AssetPath, StaysInTheDownloadDirectory) {
    const fs::path dir = "/data/updates";
    EXPECT_EQ(asset_path(dir, "pkg.bin"), fs::path("/data/updates/pkg.bin"));
    EXPECT_EQ(asset_path("/data/updates/", "pkg.bin"), fs::path("/data/updates/pkg.bin"));
    // Besides names that contain a separator, this covers those that name no file of their own:
    // the empty one, the directory itself and its parent.
    for (const char* name : {"..", ".", "", "a/b", "../pkg.bin", "/etc/passwd"})
        EXPECT_EQ(thrown_by([&] { asset_path(dir, name); }).message, "更新包文件名非法，会写到下载目录之外")
            << name;
}

TEST(HashFile, DigestOfWholeFilesInPieces) {
    QTemporaryDir tmp;
    const fs::path dir(tmp.path().toStdString());
    // An empty file, a short one, and one a byte longer than 3 MiB, so the last piece is not full.
    for (const std::string& bytes :
         {std::string(), std::string("abc"), package_bytes(3 * 1048576 + 1)}) {
        write_file(dir / "f", bytes);
        EXPECT_EQ(hash_file(dir / "f"), sha256_hex(bytes));
    }
    // The file still holds the bytes of the last pass; a SHA-256 digest is 32 bytes, written as 64
    // hex digits.
    EXPECT_EQ(hash_file(dir / "f").size(), 64u);
    // A missing file must be an error, not the digest of empty input.
    EXPECT_THROW(hash_file(dir / "missing"), std::runtime_error);
}

// HTTPS with the bundle beside the program, pointed at a throw-away CA.
class DownloadTlsTest : public DownloadTest {
protected:
    // Runs once before the first test of the suite, when no fixture object exists, so what it
    // makes is kept in static members.
    static void SetUpTestSuite() {
        ca_dir_ = new QTemporaryDir;
        ca_ = new fixture::TestCa(fixture::make_test_ca(ca_dir_->path().toStdString()));
    }
    static void TearDownTestSuite() {
        delete ca_;
        delete ca_dir_;
    }
    void SetUp() override {
        DownloadTest::SetUp();
        // If the certificates could not be made, each test fails here with the reason instead of
        // later with a TLS error.
        ASSERT_EQ(ca_->error, "");
    }
    void TearDown() override {
        // The override outlives the test object, so it is reset here; TearDown also runs after a
        // failed assertion.
        override_ca_bundle_path(std::nullopt);
        DownloadTest::TearDown();
    }
    std::unique_ptr<RoomServer> start_tls_server(bool right_name = true) {
        RoomServer::Options o;
        // The second pair comes from the same authority but is for another host, so it fails on
        // the name alone.
        o.tls_cert = right_name ? ca_->cert : ca_->wrong_cert;
        o.tls_key = right_name ? ca_->key : ca_->wrong_key;
        return start_server(o);
    }

    static QTemporaryDir* ca_dir_;
    static fixture::TestCa* ca_;
};
QTemporaryDir* DownloadTlsTest::ca_dir_ = nullptr;
fixture::TestCa* DownloadTlsTest::ca_ = nullptr;

TEST_F(DownloadTlsTest, VerifiesTheServerAgainstTheBundle) {
    const std::string bytes = package_bytes(500000);
    publish("1.2.0", "pkg.bin", bytes);
    auto good = start_tls_server();
    auto wrong_name = start_tls_server(false);
    ASSERT_TRUE(good->http_url().starts_with("https://127.0.0.1:"));

    override_ca_bundle_path(ca_->root);
    const DownloadResult r = download_verified(good->http_url() + MANIFEST, KEY, dest());
    EXPECT_TRUE(read_file(r.path) == bytes) << "file differs";

    struct Case {
        const char* label;
        // Both cases change one thing from the download that just succeeded: the first the bundle,
        // the second the server's certificate.
        std::optional<fs::path> bundle;
        const RoomServer& server;
    } cases[] = {
        {"no bundle: the system store does not know the CA", root_ / "absent.pem", *good},
        {"certificate for another host name", ca_->root, *wrong_name},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        override_ca_bundle_path(c.bundle);
        // The good server has already answered manifest requests in the successful download, so
        // the count is taken anew before each attempt.
        const int requests = c.server.http_requests(MANIFEST);
        ::testing::internal::CaptureStderr();
        const Thrown t = thrown_by([&] { fetch_manifest(c.server.http_url() + MANIFEST); });
        ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(t.update_error);
        EXPECT_TRUE(has(t.message, "网络请求失败: ")) << t.message;
        EXPECT_EQ(c.server.http_requests(MANIFEST), requests);  // refused before any request
    }
}

// The plain server has a valid manifest, so following the redirect would succeed; the change of
// scheme is the one reason to stop.
TEST_F(DownloadTlsTest, RedirectFromHttpsToHttpIsRefused) {
    publish("1.2.0", "pkg.bin", package_bytes(1000));
    auto plain = start_server();
    auto secure = start_tls_server();
    HttpScript downgrade;
    downgrade.status = 302;
    downgrade.location = plain->http_url() + MANIFEST;
    secure->script_http(MANIFEST, {downgrade});
    override_ca_bundle_path(ca_->root);

    const Thrown t = thrown_by([&] { fetch_manifest(secure->http_url() + MANIFEST); });
    EXPECT_FALSE(t.update_error);
    EXPECT_TRUE(has(t.message, "拒绝从 https:// 重定向到不加密的 http://")) << t.message;
    EXPECT_EQ(secure->http_requests(MANIFEST), 1);
    // The refusal has to come before anything is sent over the unencrypted connection.
    EXPECT_EQ(plain->http_requests(MANIFEST), 0);
}

}  // namespace
