// The update orchestrator against the real room server: checks, downloads, the wait for a safe
// window, the busy answers and the installation and rollback workers' failures.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/files/app_paths.h"
#include "agent/log/logsetup.h"
#include "agent/updater/fetch/download.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/state/state.h"
#include "agent/updater/update_error.h"
#include "roomserver/roomserver.h"
#include "support/engine_harness.h"
#include "support/files.h"
#include "support/log_home.h"
#include "support/release.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;
namespace fs = std::filesystem;

namespace {

// Runs real AgentUpdater objects against a room server that serves a temporary directory, and
// judges them by their events, the server's request lines, the log and the files on disk. A test
// publishes a release and builds an updater wired to a shared event log and safety flag; the
// installation and rollback tests mostly go on from a package already held ready.
// check_and_download has finished when it returns, while the request, offer and apply calls leave
// work running, so tests wait for events after them. The updates directory is shared, so one
// updater can find what another downloaded.
constexpr char KEY[] = "windows-x64";

// Registered during static initialisation, so it is in place before the tests run. GoogleTest owns
// the object from here on and deletes it.
const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogHome);

// Counts the room server's answers to package requests.
class RequestCounter {
public:
    // Counting rests on matching text in the server's lines: a package request counts only if the
    // file name begins with pkg-, which publish() sees to.
    void attach(RoomServer& server) {
        server.set_line_sink([this](const std::string& line) {
            if (line.find("GET /update/pkg-") != std::string::npos) ++packages;
            if (line.find("GET /update/manifest.json") != std::string::npos) ++manifests;
        });
    }
    // Atomic, so a line reported on another thread can be counted while the test reads the number.
    std::atomic<int> packages{0};
    std::atomic<int> manifests{0};
};

// The members are public because a case table further down reaches t.safe through a plain
// UpdaterTest reference, which protected access would refuse to the derived test class.
class UpdaterTest : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(publish_dir_.isValid());
        std::error_code ec;
        // This directory lies outside the fixture and outlasts a test. Many tests publish 1.2.0
        // with the same bytes, so a leftover file would be reused and the request counts would
        // come out too low.
        fs::remove_all(updates_dir(), ec);
        RoomServer::Options o;
        o.updates_dir = publish_dir();
        server = std::make_unique<RoomServer>(o);
        counter.attach(*server);
    }
    // Ends checks that may still be waiting for a safe window before the fixture's members go.
    // Updaters that a test constructs itself are not in this list.
    void TearDown() override {
        for (auto& u : updaters_) u->stop();
    }

    // Publishes a release whose package for `key` is `bytes`; returns the package's name.
    std::string publish(const std::string& version, const std::string& bytes = "package-bytes",
                        const std::string& key = KEY, const std::string& notes = "修复若干问题") {
        const std::string name = "pkg-" + version + ".bin";
        publish_release(publish_dir(), version, key, name, bytes, notes);
        return name;
    }

    // Returns a reference that stays valid until the fixture goes, even when further updaters are
    // made, since the vector holds pointers and not the objects.
    AgentUpdater& make(AgentUpdater::Options options = {}) {
        // Pinned, so that the published key matches on whatever system the tests run.
        if (!options.platform_key) options.platform_key = KEY;
        // Replaces any value the caller set; a waiting check then notices a changed safety flag
        // within about 20 ms.
        options.timings.window_poll_s = 0.02;
        AgentUpdater::Callbacks c;
        // The lambda copies the pointer as it is now. A test that assigns a new log to events
        // gives it to updaters made afterwards, while earlier ones keep writing to the old log.
        // The safety flag is changed in place instead, so it reaches them all.
        c.emit_fn = [log = events](const UpdateEvent& e) {
            log->put(to_json(e));
            // The hook runs inside the delivery, after the record is logged. An unset hook is
            // skipped, since calling an empty std::function throws.
            if (std::holds_alternative<UpdateProgress>(e) && log->on_progress) log->on_progress();
        };
        c.safety_ok = [safe = safe] { return safe->load(); };
        c.server_url_fn = [url = server->http_url()] { return url; };
        updaters_.push_back(std::make_unique<AgentUpdater>(c, options));
        return *updaters_.back();
    }

    // A check that downloads `version`; the updater then holds it ready.
    AgentUpdater& with_ready_package(AgentUpdater::Options options = {}) {
        publish("1.2.0");
        AgentUpdater& u = make(std::move(options));
        u.check_and_download(true);
        // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is only
        // recorded here and the caller still goes on.
        EXPECT_TRUE(u.ready().has_value());
        return u;
    }

    struct Events : EventLog {
        std::function<void()> on_progress;
    };

    std::shared_ptr<Events> events = std::make_shared<Events>();
    std::shared_ptr<std::atomic<bool>> safe = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<RoomServer> server;
    RequestCounter counter;
    QTemporaryDir publish_dir_;
    fs::path publish_dir() const { return fs::u8path(publish_dir_.path().toStdString()); }

private:
    std::vector<std::unique_ptr<AgentUpdater>> updaters_;
};

// With no record it returns a null Json instead of calling front() on an empty vector; with
// several it returns the first. Either way the failed count is recorded.
Json only(const std::vector<Json>& records) {
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? Json() : records.front();
}

TEST_F(UpdaterTest, ADevelopmentBuildNeverFetchesAndAnswersOnlyAManualCheck) {
    publish("9.0.0");
    AgentUpdater::Options o;
    o.app_version = "0.0.0.dev";
    AgentUpdater& u = make(o);
    u.check_and_download(false);
    u.check_and_download(false, Json::parse(R"({"schema":1})"), true);
    EXPECT_TRUE(events->all().empty());
    u.check_and_download(true);
    EXPECT_EQ(only(events->all())["message"], "当前为开发版本 v0.0.0.dev，已跳过自动更新检查");
    // 9.0.0 is on offer, yet nothing asked for the manifest: the development version is recognised
    // before any request, even for the manual check.
    EXPECT_EQ(counter.manifests.load(), 0);
}

TEST_F(UpdaterTest, ComparesTheManifestWithTheRunningVersion) {
    struct Case {
        const char* manifest;
        bool manual;
        const char* expect;  // "" no event; "download" a download
    };
    const Case cases[] = {
        {"1.1.0", true, "当前已是最新版本 v1.1.1"},
        {"1.1.1", true, "当前已是最新版本 v1.1.1"},
        {"1.1.1", false, ""},
        {"1.2-beta", true, "清单版本号为开发版本，已跳过"},
        {"1.2-beta", false, ""},
        {"1.1.1.1", false, "download"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.manifest) + (c.manual ? " manual" : " periodic"));
        // Has to come before make(), which copies the pointer. Otherwise this round would write to
        // the previous round's log and the single-record checks would fail.
        events = std::make_shared<Events>();
        publish(c.manifest);
        AgentUpdater::Options o;
        o.app_version = "1.1.1";
        AgentUpdater& u = make(o);
        u.check_and_download(c.manual);
        // As a std::string, so that == below compares characters and not pointers.
        const std::string expect = c.expect;
        if (expect.empty()) {
            EXPECT_TRUE(events->all().empty());
        } else if (expect == "download") {
            const auto names = events->names();
            // At least one announcement, one progress report and the completion. The assertion
            // also protects front() and back() from an empty list.
            ASSERT_GE(names.size(), 3u);
            EXPECT_EQ(names.front(), "update_available");
            EXPECT_EQ(names.back(), "update_downloaded");
            const Json available = events->of("update_available").front();
            EXPECT_EQ(available["downloaded"], false);
            // The window is safe from the start, so there is no wait to announce.
            EXPECT_EQ(available["waiting"], false);
            EXPECT_EQ(available["notes"], "修复若干问题");
            const Json done = events->of("update_downloaded").front();
            EXPECT_EQ(done["version"], c.manifest);
            // The default body, "package-bytes", is 13 bytes long.
            EXPECT_EQ(done["size"], 13);
            EXPECT_TRUE(done["codesign_authority"].is_null());
            EXPECT_TRUE(fs::is_regular_file(fs::u8path(done["path"].get<std::string>())));
            EXPECT_EQ(events->of("update_progress").back()["percent"], 100);
            ASSERT_TRUE(u.ready());
            EXPECT_EQ(u.ready()->version, c.manifest);
        } else {
            const Json e = only(events->all());
            EXPECT_EQ(e["event"], "update_none");
            EXPECT_EQ(e["message"], expect);
        }
    }
}

// The release names only macos-arm64, while make() asks for windows-x64. Unlike an up-to-date
// version, this is reported even by a periodic check.
TEST_F(UpdaterTest, ANewerVersionWithoutAPackageForThisPlatformFailsWithItsVersion) {
    publish("2.0.0", "bytes", "macos-arm64");
    make().check_and_download(false);
    const Json e = only(events->all());
    EXPECT_EQ(e["event"], "update_failed");
    EXPECT_EQ(e["manual"], false);
    EXPECT_EQ(e["version"], "2.0.0");
    EXPECT_EQ(e["message"], "发现新版本 v2.0.0，但当前平台没有自动更新包，请手动下载安装");
}

TEST_F(UpdaterTest, AValidDownloadIsReusedAndAWrongOneFetchedAnew) {
    AgentUpdater& u = with_ready_package();
    ASSERT_EQ(counter.packages.load(), 1);

    events = std::make_shared<Events>();
    // A new updater holds nothing in memory, so what it reuses must come from the updates
    // directory.
    AgentUpdater& again = make();
    again.check_and_download(false);
    // Reuse yields one record only: no progress and no update_downloaded follow.
    const Json reused = only(events->all());
    EXPECT_EQ(reused["event"], "update_available");
    EXPECT_EQ(reused["downloaded"], true);
    EXPECT_EQ(reused["path"], path_text(u.ready()->path));
    EXPECT_EQ(counter.packages.load(), 1);
    EXPECT_EQ(again.ready()->path, u.ready()->path);

    // Same size, other bytes: not trusted.
    write_file(u.ready()->path, "package-bytez");
    // The altered text is also 13 bytes, so comparing sizes alone would accept it. The second
    // package request shows that the contents are checked again, even by an updater that already
    // holds this file as ready.
    again.check_and_download(false);
    EXPECT_EQ(counter.packages.load(), 2);
    EXPECT_EQ(events->names().back(), "update_downloaded");
}

TEST_F(UpdaterTest, ADownloadWaitsForASafeWindowAndAStopEndsTheWaitSilently) {
    publish("1.2.0");
    *safe = false;
    AgentUpdater& u = make();
    // Returns while its check is still waiting; the lines below rely on that to act during the
    // wait.
    u.request_manual_check();
    ASSERT_TRUE(events->wait_for_count("update_available", 1));
    EXPECT_EQ(events->of("update_available").front()["waiting"], true);

    // While it waits, a second manual check is refused.
    u.request_manual_check();
    ASSERT_TRUE(events->wait_for_count("update_none", 1));
    EXPECT_EQ(events->of("update_none").front()["message"], "正在检查更新，请稍候再试");
    // The version has been announced, but not one byte of the package is requested while the
    // window is unsafe.
    EXPECT_EQ(counter.packages.load(), 0);

    *safe = true;
    ASSERT_TRUE(events->wait_for_count("update_downloaded", 1));
    // Going on after the wait does not announce the version a second time.
    EXPECT_EQ(events->of("update_available").size(), 1u);

    // Another check that waits, then a stop: no event, and the check lock comes free.
    fs::remove_all(updates_dir());
    events = std::make_shared<Events>();
    *safe = false;
    AgentUpdater& stopping = make();
    stopping.request_manual_check();
    ASSERT_TRUE(events->wait_for_count("update_available", 1));
    stopping.stop();
    bool free = false;
    // The check may end some time after stop() returns, so this tries for up to 250 times 20 ms,
    // about 5 s. A busy answer means the lock is still held; another new event means this call got
    // it.
    for (int i = 0; i < 250 && !free; ++i) {
        // Compared with the size afterwards, so that an old record is not mistaken for the answer
        // to this call.
        const std::size_t before = events->all().size();
        stopping.check_and_download(true);
        const auto all = events->all();
        free = all.size() > before && all.back().value("message", "") != "正在检查更新，请稍候再试";
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(free);
    EXPECT_TRUE(events->of("update_downloaded").empty());
    // The one request dates from the first half: neither the stopped check nor the attempts in the
    // loop fetched a package.
    EXPECT_EQ(counter.packages.load(), 1);
}

TEST_F(UpdaterTest, PushesWhileOneIsHandledAreDroppedWithADebugLine) {
    const std::string name = publish("1.2.0");
    Json manifest = {{"schema", 1}, {"version", "1.2.0"}};
    // Written by hand to match what publish() serves: same name, same digest, and 13 bytes for the
    // default body.
    manifest["assets"][KEY] = {{"asset", name}, {"sha256", sha256_hex("package-bytes")}, {"size", 13}};
    *safe = false;
    AgentUpdater& u = make();
    // Lines before this offset belong to earlier work and must not enter the count.
    const std::size_t from = log_text().size();
    u.offer_server_manifest(manifest);
    ASSERT_TRUE(events->wait_for_count("update_available", 1));
    // The log is read right after this loop, so a dropped push has to write its line before the
    // call returns.
    for (int i = 0; i < 20; ++i) u.offer_server_manifest(manifest);
    const std::string log = log_text().substr(from);
    const std::string line = "DEBUG 上一个推送的更新清单仍在处理，忽略本次推送";
    std::size_t dropped = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++dropped;
    EXPECT_EQ(dropped, 20u);

    // Once the first has ended, the next push is handled again.
    *safe = true;
    ASSERT_TRUE(events->wait_for_count("update_downloaded", 1));
    bool handled = false;
    // update_downloaded may arrive shortly before the first push counts as finished, and a push in
    // that gap is dropped. Hence the repeats, each waiting 20 ms for a second update_available.
    for (int i = 0; i < 250 && !handled; ++i) {
        u.offer_server_manifest(manifest);
        handled = events->wait_for_count("update_available", 2, 0.02);
    }
    EXPECT_TRUE(handled);
}

TEST_F(UpdaterTest, APublisherChangeDuringTheDownloadYieldsTheNewerVersion) {
    // Far larger than the usual 13 bytes, which gives the transfer room to report progress before
    // it ends.
    publish("1.2.0", std::string(300000, 'a'));
    bool republished = false;
    events->on_progress = [&] {
        // The hook runs for each progress record; without this guard 1.3.0 would be published anew
        // each time.
        if (republished) return;
        republished = true;
        publish("1.3.0", std::string(300000, 'b'), KEY, "更新的版本");
    };
    AgentUpdater& u = make();
    u.check_and_download(true);
    ASSERT_TRUE(u.ready());
    EXPECT_EQ(u.ready()->version, "1.3.0");
    EXPECT_EQ(u.ready()->notes, "更新的版本");
    // No progress record names 1.3.0, although that is the package held in the end. Someone
    // following the events sees the change of version only in update_downloaded.
    for (const Json& p : events->of("update_progress")) EXPECT_EQ(p["version"], "1.2.0");
    EXPECT_EQ(events->of("update_downloaded").front()["version"], "1.3.0");
}

TEST_F(UpdaterTest, FailuresOfACheckBecomeFailureEventsAndAThrowingEmitStopsNothing) {
    // No server chosen.
    AgentUpdater::Callbacks c;
    c.emit_fn = [log = events](const UpdateEvent& e) { log->put(to_json(e)); };
    c.safety_ok = [] { return true; };
    // Blank but not empty: an address of spaces alone also counts as no server chosen.
    c.server_url_fn = [] { return std::string("  "); };
    AgentUpdater none(c);
    none.check_and_download(true);
    EXPECT_EQ(only(events->all())["message"], "尚未选择服务器线路，无法检查更新");

    // A manifest that does not validate, then one that cannot be fetched.
    events = std::make_shared<Events>();
    write_file(publish_dir() / "manifest.json", R"({"schema":2})");
    // A periodic check is silent when there is nothing new, but it does report a manifest that it
    // cannot accept.
    make().check_and_download(false);
    const Json invalid = only(events->all());
    EXPECT_EQ(invalid["manual"], false);
    EXPECT_EQ(invalid["message"], "不支持的清单 schema: 2");
    fs::remove(publish_dir() / "manifest.json");
    events = std::make_shared<Events>();
    make().check_and_download(true);
    // Only the beginning is compared, because the rest is the text of the underlying error.
    EXPECT_EQ(only(events->all())["message"].get<std::string>().rfind("更新检查异常: ", 0), 0u);

    // Every event delivery fails; the download still completes.
    publish("1.2.0");
    AgentUpdater::Callbacks throwing;
    throwing.emit_fn = [](const UpdateEvent&) { throw std::runtime_error("queue gone"); };
    throwing.safety_ok = [] { return true; };
    throwing.server_url_fn = [url = server->http_url()] { return url; };
    AgentUpdater::Options o;
    o.platform_key = KEY;
    AgentUpdater u(throwing, o);
    const std::size_t log_before = log_text().size();
    u.check_and_download(true);
    EXPECT_TRUE(u.ready());
    // The search starts at the earlier length, so a line from another test cannot satisfy it.
    EXPECT_NE(log_text().find("更新事件投递失败", log_before), std::string::npos);
}

// An installer that waits until released and then fails as told; its rollback fails too.
struct FakeInstaller : SystemInstaller {
    std::mutex mutex;
    std::condition_variable cv;
    // True lets install() run straight through to its failure; false holds it there until a test
    // sets the flag and notifies.
    bool release = true;
    int calls = 0;
    std::vector<fs::path> packages;
    std::vector<std::string> digests;
    std::function<void()> fail = [] { throw UpdateError("安装失败（测试）"); };
    std::optional<fs::path> previous;
    // Atomic because roll_back() counts without taking the mutex that guards the other records.
    std::atomic<int> rollbacks{0};

    // One condition variable serves both directions: it tells the test that the call has arrived,
    // then waits for release. Both sides therefore wait with a predicate. The lock is dropped
    // before fail(), so the function a test supplies does not run under the mutex.
    void install(const RestartSteps&, const InstallRequest& request) override {
        std::unique_lock lock(mutex);
        ++calls;
        packages.push_back(request.package);
        digests.push_back(request.sha256);
        cv.notify_all();
        cv.wait(lock, [this] { return release; });
        lock.unlock();
        fail();
    }
    void roll_back() override {
        ++rollbacks;
        throw UpdateError("回退步骤失败（测试）");
    }
    std::optional<fs::path> previous_installation() const override { return previous; }
    void clean_leftovers() override {}
};

TEST_F(UpdaterTest, AFailedInstallationKeepsThePackageReadyForTheNextAttempt) {
    auto installer = std::make_shared<FakeInstaller>();
    AgentUpdater::Options o;
    o.installer = installer;
    AgentUpdater& u = with_ready_package(o);
    const fs::path package = u.ready()->path;

    ASSERT_TRUE(u.apply());
    // apply() returning true says only that the work was started; the outcome arrives as an event.
    ASSERT_TRUE(events->wait_for_count("update_failed", 1));
    const Json applying = events->of("update_applying").front();
    EXPECT_EQ(applying["version"], "1.2.0");
    EXPECT_FALSE(applying.contains("rollback"));
    Json failed = events->of("update_failed").front();
    EXPECT_EQ(failed["manual"], true);
    EXPECT_EQ(failed["message"], "安装失败（测试）");
    EXPECT_EQ(failed["ready"]["version"], "1.2.0");
    EXPECT_EQ(failed["ready"]["path"], path_text(package));

    // The same package again, this time with a failure that is no UpdateError.
    installer->fail = [] { throw std::runtime_error("磁盘已满"); };
    // Called as soon as the failure event is seen, so the updater must have given up its busy
    // state by the time that event is delivered.
    ASSERT_TRUE(u.apply());
    ASSERT_TRUE(events->wait_for_count("update_failed", 2));
    // An UpdateError's text is shown as it stands, as in the first attempt; another exception's
    // text gets the prefix 更新失败：.
    EXPECT_EQ(events->of("update_failed").back()["message"], "更新失败：磁盘已满");
    EXPECT_EQ(installer->packages, (std::vector<fs::path>{package, package}));
    // The installer checks its copy against the digest that the manifest named.
    EXPECT_EQ(installer->digests, std::vector<std::string>(2, hash_file(package)));
    EXPECT_TRUE(u.ready());
}

TEST_F(UpdaterTest, AnInstallationIsRefusedBeforeItBegins) {
    struct Case {
        const char* what;
        std::function<void(UpdaterTest&, AgentUpdater&)> arrange;
        const char* message;
        // When set, the fake is still created but not handed over, so its call count stays at
        // zero.
        bool no_installer = false;  // this system's installer is the one of a system without any
    };
    const Case cases[] = {
        {"unsafe", [](UpdaterTest& t, AgentUpdater&) { *t.safe = false; },
         "当前演出进行中（已连接且就绪或有待触发指令），已取消更新"},
        {"package gone", [](UpdaterTest&, AgentUpdater& u) { fs::remove(u.ready()->path); },
         "更新包文件不存在，请重新检查更新以下载"},
        {"no installer here", [](UpdaterTest&, AgentUpdater&) {},
         "当前系统不支持应用内更新，请手动下载", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        *safe = true;
        events = std::make_shared<Events>();
        fs::remove_all(updates_dir());
        auto installer = std::make_shared<FakeInstaller>();
        AgentUpdater::Options o;
        o.installer = c.no_installer ? make_system_installer("freebsd") : installer;
        AgentUpdater& u = with_ready_package(o);
        // Must follow the download: with the window already unsafe, the check inside
        // with_ready_package() would wait instead of finishing.
        c.arrange(*this, u);
        // True even though each case is refused: the conditions are tested after the task has
        // started, and the refusal comes as update_failed.
        ASSERT_TRUE(u.apply());
        ASSERT_TRUE(events->wait_for_count("update_failed", 1));
        const Json failed = events->of("update_failed").front();
        EXPECT_EQ(failed["message"], c.message);
        EXPECT_EQ(failed["ready"]["version"], "1.2.0");
        EXPECT_EQ(installer->calls, 0);
        // This holds for the deleted package too, so ready() having a value does not prove that
        // the file still exists.
        EXPECT_TRUE(u.ready());
    }
}

TEST_F(UpdaterTest, OneInstallationOrRollbackAtATime) {
    auto installer = std::make_shared<FakeInstaller>();
    // Set before the updater exists, so the first install() call is certain to be held.
    installer->release = false;
    AgentUpdater::Options o;
    o.installer = installer;
    AgentUpdater& u = with_ready_package(o);

    ASSERT_TRUE(u.apply());
    {
        std::unique_lock lock(installer->mutex);
        // Waits until the worker is inside install(), so the calls below meet an installation that
        // is truly under way.
        ASSERT_TRUE(installer->cv.wait_for(lock, std::chrono::seconds(5),
                                           [&] { return installer->calls == 1; }));
    }
    EXPECT_FALSE(u.apply());
    EXPECT_FALSE(u.request_rollback());
    // Read without waiting: a busy answer is emitted before the refused call returns. Two refusals
    // give two records.
    const auto busy = events->of("update_none");
    ASSERT_EQ(busy.size(), 2u);
    for (const Json& e : busy) EXPECT_EQ(e["message"], "另有一个更新/回退任务正在进行中，请稍候");

    {
        // Changed under the mutex, so that the waiting worker cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard lock(installer->mutex);
        installer->release = true;
    }
    installer->cv.notify_all();
    ASSERT_TRUE(events->wait_for_count("update_failed", 1));

    // Without a ready package an apply is refused and leaves the lock free.
    AgentUpdater& empty = make();
    EXPECT_FALSE(empty.apply());
    EXPECT_EQ(events->of("update_failed").back()["message"], "没有已下载的更新包，请先检查更新");
    ASSERT_TRUE(empty.request_rollback());
    // The third failure: the installation, the refused apply, and now the rollback, which finds no
    // earlier installation.
    ASSERT_TRUE(events->wait_for_count("update_failed", 3));
    EXPECT_EQ(events->of("update_failed").back()["message"], "没有可回退的上一版本");
}

TEST_F(UpdaterTest, ASafetyCallbackThatThrowsCountsAsUnsafe) {
    AgentUpdater::Callbacks c;
    c.emit_fn = [log = events](const UpdateEvent& e) { log->put(to_json(e)); };
    // Starts as false so that the download can go through; the callback begins to throw only once
    // a package is ready.
    auto throwing = std::make_shared<std::atomic<bool>>(false);
    c.safety_ok = [throwing] {
        if (throwing->load()) throw std::runtime_error("window gone");
        return true;
    };
    c.server_url_fn = [url = server->http_url()] { return url; };
    AgentUpdater::Options o;
    o.platform_key = KEY;
    publish("1.2.0");
    AgentUpdater u(c, o);
    u.check_and_download(true);
    ASSERT_TRUE(u.ready());

    *throwing = true;
    const std::size_t log_before = log_text().size();
    // The exception does not reach the caller; it becomes a plain false and a line in the log.
    EXPECT_FALSE(u.safety_ok());
    ASSERT_TRUE(u.apply());
    ASSERT_TRUE(events->wait_for_count("update_failed", 1));
    EXPECT_EQ(events->of("update_failed").front()["message"],
              "当前演出进行中（已连接且就绪或有待触发指令），已取消更新");
    EXPECT_NE(log_text().find("安全窗口判定失败，按不安全处理", log_before), std::string::npos);
}

TEST_F(UpdaterTest, ARollbackAnnouncesItsTargetAndReportsAFailedStep) {
    QTemporaryDir install;
    const fs::path exe = fs::u8path(install.path().toStdString()) / "agent.exe";
    write_file(exe, "new");
    write_file(fs::u8path(exe.string() + ".old"), "old");
    auto installer = std::make_shared<FakeInstaller>();
    // Without an earlier installation the rollback would end with 没有可回退的上一版本 and never reach the
    // failing step.
    installer->previous = fs::u8path(exe.string() + ".old");
    AgentUpdater::Options o;
    o.installer = installer;

    struct Case {
        std::optional<Json> state;
        const char* target;
    };
    // The announced target is previous_version from the state file, here 1.0.0. A null value or no
    // state file gives the general wording 上一版本, and the rollback goes ahead all the same.
    const Case cases[] = {
        {Json{{"applied_version", "1.2.0"}, {"previous_version", "1.0.0"}, {"confirmed", true}}, "1.0.0"},
        {Json{{"applied_version", "1.2.0"}, {"previous_version", nullptr}}, "上一版本"},
        {std::nullopt, "上一版本"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        events = std::make_shared<Events>();
        // The state file outlasts an updater, so without this the third case would read what the
        // second one saved. Removing a file that does not exist is no error.
        fs::remove(state_path());
        if (c.state) save_state_file(*c.state);
        AgentUpdater& u = make(o);
        ASSERT_TRUE(u.request_rollback());
        ASSERT_TRUE(events->wait_for_count("update_failed", 1));
        const Json applying = only(events->of("update_applying"));
        EXPECT_EQ(applying["version"], c.target);
        EXPECT_EQ(applying["rollback"], true);
        // The target was announced before the step ran, so a failed rollback leaves both records,
        // in contrast to the refusal below.
        EXPECT_EQ(events->of("update_failed").front()["message"], "回退步骤失败（测试）");
    }
    EXPECT_EQ(installer->rollbacks, 3);

    // Not while a show may be on.
    events = std::make_shared<Events>();
    *safe = false;
    ASSERT_TRUE(make(o).request_rollback());
    ASSERT_TRUE(events->wait_for_count("update_failed", 1));
    // The refusal is the only record: safety is tested before the target is announced, so no
    // update_applying appears.
    EXPECT_EQ(only(events->all())["message"], "当前演出进行中（已连接且就绪或有待触发指令），已取消回退");
}

}  // namespace
