// Publisher-signed manifests: the orchestrator against the real room server, with keys and
// signatures made by the minisign command. A build with keys acts only on manifests signed by
// one of them, and never downloads a package after a refusal; a build without keys works as
// before and says once that its updates are not publisher-verified.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

#include "agent/updater/fetch/download.h"
#include "agent/updater/fetch/signed_manifest.h"
#include "agent/updater/orchestrator.h"
#include "agent/updater/state/state.h"
#include "roomserver/roomserver.h"
#include "support/engine_harness.h"
#include "support/files.h"
#include "support/log_home.h"
#include "support/minisign_tool.h"
#include "support/release.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;
namespace fs = std::filesystem;

namespace {

constexpr char KEY[] = "windows-x64";

const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogHome);

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". The caller turns the text back into a number.
std::string count_text(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return std::to_string(n);
}

// Each test gets new directories, key pairs and a server, while updates_dir() and state_path() lie
// outside the fixture and outlive a test. That lets several updaters in one test act as successive
// runs of the program, and it is why SetUp has to clear both.
class SignedUpdates : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(publish_dir_.isValid());
        ASSERT_TRUE(key_dir_.isValid());
        std::error_code ec;
        fs::remove_all(updates_dir(), ec);
        fs::remove(state_path(), ec);  // no signing time accepted by an earlier test
        ASSERT_EQ(make_minisign_keys(key_dir(), "ours", ours), "");
        ASSERT_EQ(make_minisign_keys(key_dir(), "other", other), "");
        RoomServer::Options o;
        o.updates_dir = publish_dir();
        server = std::make_unique<RoomServer>(o);
    }
    void TearDown() override {
        // Stopped here because the server, the event log and the directories still exist; members
        // are destroyed only after TearDown.
        for (auto& u : updaters_) u->stop();
    }

    fs::path publish_dir() const { return fs::u8path(publish_dir_.path().toStdString()); }
    fs::path key_dir() const { return fs::u8path(key_dir_.path().toStdString()); }
    fs::path manifest_path() const { return publish_dir() / "manifest.json"; }

    // The manifest's text for `version`, its package published beside it.
    std::string manifest_for(const std::string& version) {
        // The version decides both name and content: 1.2.0 gives pkg-1.2.0.bin holding "package
        // 1.2.0". package_requests() builds its paths from the same pattern.
        const std::string bytes = "package " + version;
        const std::string name = "pkg-" + version + ".bin";
        write_file(publish_dir() / name, bytes);
        return release_manifest(version, KEY, name, bytes, "签名的版本").dump(2) + "\n";
    }

    // Publishes `version`, signed by `keys` unless null at `signed_at_s` (now when absent);
    // returns the signature file's text.
    std::string publish(const std::string& version, const MinisignKeys* keys = nullptr,
                        bool legacy = false, std::optional<std::int64_t> signed_at_s = {}) {
        write_file(manifest_path(), manifest_for(version));
        // A signature left by an earlier publish would otherwise lie beside the new manifest, and
        // a call without keys would not leave it unsigned.
        fs::remove(signature_path());
        if (!keys) return {};
        // The signing time travels in the trusted comment, as in "timestamp:1000 velanto 1.2.0",
        // so a test can sign in the past without touching the clock.
        const std::int64_t t = signed_at_s.value_or(QDateTime::currentSecsSinceEpoch());
        // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a
        // function returning a string does not allow.
        EXPECT_EQ(minisign_sign(*keys, manifest_path(), legacy,
                                "timestamp:" + std::to_string(t) + " velanto " + version),
                  "");
        return read_text(signature_path());
    }
    fs::path signature_path() const { return publish_dir() / "manifest.json.minisig"; }

    // An empty list stands for a build without keys. The returned reference survives later calls,
    // since a growing vector moves the unique_ptrs and not the updaters they own.
    AgentUpdater& make(std::vector<MinisignPublicKey> keys) {
        AgentUpdater::Options options;
        options.platform_key = KEY;
        options.update_keys = std::move(keys);
        AgentUpdater::Callbacks c;
        // The updaters of a test share one log, so their events form a single sequence and last()
        // gives the newest across all of them.
        c.emit_fn = [log = events](const UpdateEvent& e) { log->put(to_json(e)); };
        c.safety_ok = [] { return true; };
        c.server_url_fn = [url = server->http_url()] { return url; };
        updaters_.push_back(std::make_unique<AgentUpdater>(c, options));
        return *updaters_.back();
    }

    // Only the versions listed here are counted. A test that publishes another one has to add it,
    // or a zero would prove nothing about its package.
    int package_requests() const {
        int n = 0;
        for (const char* v : {"1.2.0", "1.1.5", "1.3.0", "9.9.9", "0.0.1", "7.0.0"})
            n += server->http_requests(std::string("/update/pkg-") + v + ".bin");
        return n;
    }

    MinisignKeys ours, other;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::unique_ptr<RoomServer> server;
    QTemporaryDir publish_dir_, key_dir_;

private:
    // Declared last and so destroyed first, before the directories, the server and the event log.
    std::vector<std::unique_ptr<AgentUpdater>> updaters_;
};

Json last(const std::shared_ptr<EventLog>& events) {
    const auto all = events->all();
    return all.empty() ? Json() : all.back();
}

}  // namespace

TEST_F(SignedUpdates, AGoodSignatureLeadsToTheDownload) {
    publish("1.2.0", &ours);
    // The matching key comes second, so the check has to look past the first one.
    AgentUpdater& u = make({other.key, ours.key});
    u.check_and_download(true);
    const Json e = last(events);
    EXPECT_EQ(e.value("event", ""), "update_downloaded") << e.dump();
    ASSERT_TRUE(u.ready().has_value());
    EXPECT_EQ(u.ready()->version, "1.2.0");
    // Both fetches of the check read the signature too.
    EXPECT_GE(server->http_requests("/update/manifest.json.minisig"), 2);
    EXPECT_TRUE(events->of("update_stale").empty());
}

TEST_F(SignedUpdates, AnOlderSignatureIsAReplayEvenAfterARestartAndAWithdrawalIsANewerOne) {
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // 1.1.5, 1.2.0 and 1.3.0 all have to be newer than the running build, so that the signing time
    // alone decides between them.
    ASSERT_EQ(make({}).app_version(), "1.1.1") << "the versions below assume this build's";
    // Three signing times drive the test: now-200 is accepted and recorded; now-300 lies before it
    // and is refused although 1.3.0 is the highest version; now-100 lies after it and is accepted
    // although 1.1.5 is lower than 1.2.0.
    publish("1.2.0", &ours, false, now - 200);
    make({ours.key}).check_and_download(true);
    ASSERT_EQ(last(events).value("event", ""), "update_downloaded") << last(events).dump();

    // A new updater reads what the last one accepted from the state file, as after a restart.
    // An intermediate release signed before it is refused before its package is fetched.
    publish("1.3.0", &ours, false, now - 300);
    AgentUpdater& restarted = make({ours.key});
    restarted.check_and_download(true);
    EXPECT_EQ(last(events).value("event", ""), "update_failed") << last(events).dump();
    EXPECT_NE(last(events).value("message", "").find("早于已接受过的签名"), std::string::npos)
        << last(events).dump();
    EXPECT_EQ(server->http_requests("/update/pkg-1.3.0.bin"), 0);
    EXPECT_FALSE(restarted.ready().has_value());

    // The publisher withdraws 1.2.0: 1.1.5 signed anew replaces it.
    publish("1.1.5", &ours, false, now - 100);
    AgentUpdater& withdrawn = make({ours.key});
    withdrawn.check_and_download(true);
    EXPECT_EQ(last(events).value("event", ""), "update_downloaded") << last(events).dump();
    ASSERT_TRUE(withdrawn.ready().has_value());
    EXPECT_EQ(withdrawn.ready()->version, "1.1.5");
    EXPECT_FALSE(fs::exists(updates_dir() / "pkg-1.2.0.bin")) << "the withdrawn package is gone";
}

TEST_F(SignedUpdates, AnOldSignatureIsAFreezeWarningAndTheCheckGoesOn) {
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // The second round's signing time is the later one. In the reverse order the older signature
    // would be refused as a replay.
    for (const int days : {STALE_SIGNATURE_DAYS + 10, STALE_SIGNATURE_DAYS - 1}) {  // oldest first
        SCOPED_TRACE(days);
        fs::remove_all(updates_dir());
        // The extra 60 seconds put the age just past a whole day: days * 86400 + 60 still divides
        // down to days, with almost a day left before the next.
        publish("1.2.0", &ours, false, now - std::int64_t(days) * 86400 - 60);
        make({ours.key}).check_and_download(false);
        EXPECT_EQ(last(events).value("event", ""), "update_downloaded") << last(events).dump();
    }
    const auto stale = events->of("update_stale");
    // One event for two rounds: the signature below the limit adds none.
    ASSERT_EQ(stale.size(), 1u);
    EXPECT_EQ(stale[0].value("age_days", 0), STALE_SIGNATURE_DAYS + 10);
    EXPECT_NE(stale[0].value("message", "").find("服务器可能停在旧的发布上"), std::string::npos);
    EXPECT_NE(log_text().find(stale[0].value("message", "")), std::string::npos);
}

TEST_F(SignedUpdates, EveryRefusalFailsTheCheckBeforeAnyPackageIsFetched) {
    const std::string good = publish("1.2.0", &ours);
    // The cases pair this text with signatures from later publishes of 1.2.0, so manifest_for()
    // has to give the same bytes for the same version.
    const std::string manifest = read_text(manifest_path());
    const std::string legacy = publish("1.2.0", &ours, true);
    // Called directly because publish() would put a timestamp into the trusted comment, and here
    // only the signing time may be absent.
    minisign_sign(ours, manifest_path(), false, "velanto 1.2.0");
    const std::string undated = read_text(signature_path());
    const std::string by_other = publish("1.2.0", &other);
    std::string altered_comment = good;
    // Both texts are 13 characters long, so nothing else in the file moves. The manifest's own
    // signature still matches, which leaves the check of the trusted comment to catch the change.
    altered_comment.replace(altered_comment.find("velanto 1.2.0"), 13, "velanto 7.0.0");
    std::string changed = manifest;
    // dump(2) indents with spaces, so the character before the key's quote is whitespace, and JSON
    // takes a tab there as well. The refusal must come from the signed bytes, not from the parser.
    changed[changed.find("\"schema\"") - 1] = '\t';  // still valid JSON, one byte changed

    struct Case {
        const char* name;
        std::string manifest;
        std::optional<std::string> signature;  // absent: no signature file
        std::string message;                   // the whole message, or a part of it
        bool exact;
    };
    // The messages tell the reasons apart, so no case passes by being refused for another one. A
    // foreign signature is reported with its key's id, and the oversized file, 100 bytes over the
    // limit, by its size although its content is no signature either.
    const std::vector<Case> cases = {
        {"unsigned", manifest, std::nullopt, MISSING_SIGNATURE_TEXT, true},
        {"one changed byte", changed, good, "更新清单的发布方签名校验失败", false},
        {"another key", manifest, by_other, key_id_text(other.key.key_id), false},
        {"altered trusted comment", manifest, altered_comment, "可信注释校验失败", false},
        {"legacy form", manifest, legacy, "旧式签名", false},
        {"no signing time", manifest, undated, "没有签名时间", false},
        {"garbage", manifest, std::string("<html>not found</html>\n"), "签名文件格式错误", false},
        {"truncated", manifest, good.substr(0, good.size() - 30), "签名文件格式错误", false},
        {"oversized", manifest, std::string(MAX_SIGNATURE_FILE_BYTES + 100, 'A'), "文件过大",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(manifest_path(), c.manifest);
        fs::remove(signature_path());
        if (c.signature) write_file(signature_path(), *c.signature);
        AgentUpdater& u = make({ours.key});
        u.check_and_download(true);
        const Json e = last(events);
        EXPECT_EQ(e.value("event", ""), "update_failed") << e.dump();
        EXPECT_EQ(e.value("manual", false), true);
        const std::string message = e.value("message", "");
        if (c.exact)
            EXPECT_EQ(message, c.message);
        else
            EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_FALSE(u.ready().has_value());
        // The server counts over its whole life, so zero here covers this case and those before
        // it.
        EXPECT_EQ(package_requests(), 0);
    }
    // The key id is the one minisign gives the other key (without its leading zeros there).
    const std::string id = key_id_text(other.key.key_id);
    EXPECT_NE(other.pub_file_text.find(id.substr(id.find_first_not_of('0'))), std::string::npos);
}

TEST_F(SignedUpdates, TheDownloadsOwnFetchMustStillNameANewerVersion) {
    // The check is told 9.9.9, the download's fetches 0.0.1: both signed by our key.
    const std::string newer = manifest_for("9.9.9");
    write_file(manifest_path(), newer);
    minisign_sign(ours, manifest_path());
    const std::string newer_sig = read_text(signature_path());
    const std::string older = manifest_for("0.0.1");
    write_file(manifest_path(), older);
    minisign_sign(ours, manifest_path());
    const std::string older_sig = read_text(signature_path());

    for (bool with_keys : {true, false}) {
        SCOPED_TRACE(with_keys ? "with keys" : "without keys");
        HttpScript first, then;
        first.body = newer;
        then.body = older;
        // The answers go out in order, the first to the check and the second to the download's own
        // fetch. Manifest and signature are scripted as matching pairs, so each fetch verifies by
        // itself.
        server->script_http("/update/manifest.json", {first, then});
        first.body = newer_sig;
        then.body = older_sig;
        server->script_http("/update/manifest.json.minisig", {first, then});
        AgentUpdater& u = make(with_keys ? std::vector{ours.key} : std::vector<MinisignPublicKey>{});
        u.check_and_download(true);
        const Json e = last(events);
        EXPECT_EQ(e.value("event", ""), "update_failed") << e.dump();
        EXPECT_NE(e.value("message", "").find("v0.0.1 不比当前版本 v" + u.app_version() + " 新"),
                  std::string::npos)
            << e.value("message", "");
        EXPECT_FALSE(u.ready().has_value());
        EXPECT_EQ(package_requests(), 0);
    }
}

TEST_F(SignedUpdates, APushIsOnlyAHintToFetchTheSignedManifest) {
    publish("1.2.0", &ours);
    // What a hostile push says: another version and another package.
    Json pushed = Json::parse(manifest_for("7.0.0"));
    AgentUpdater& u = make({ours.key});
    u.check_and_download(false, pushed, true);
    EXPECT_EQ(last(events).value("event", ""), "update_downloaded") << last(events).dump();
    ASSERT_TRUE(u.ready().has_value());
    EXPECT_EQ(u.ready()->version, "1.2.0");
    EXPECT_EQ(server->http_requests("/update/pkg-7.0.0.bin"), 0);

    // A push while the server has no signature: refused like any unsigned manifest.
    fs::remove(signature_path());
    fs::remove_all(updates_dir());
    AgentUpdater& again = make({ours.key});
    again.check_and_download(false, pushed, true);
    EXPECT_EQ(last(events).value("message", ""), MISSING_SIGNATURE_TEXT);
    EXPECT_FALSE(again.ready().has_value());
    EXPECT_EQ(server->http_requests("/update/pkg-7.0.0.bin"), 0);
}

TEST_F(SignedUpdates, ABuildWithoutKeysActsAsBeforeAndWarnsOncePerRun) {
    const std::string warning = "本程序未内置发布方公钥：更新清单不经发布方签名校验";
    // The log may already hold the warning from an earlier test with a build without keys, so only
    // the increase is checked, not the total.
    const std::string before = count_text(log_text(), warning);
    publish("1.2.0");  // no signature at all
    AgentUpdater& u = make({});
    u.check_and_download(true);
    EXPECT_EQ(last(events).value("event", ""), "update_downloaded") << last(events).dump();
    // A pushed manifest is acted on as it stands, and the warning is not repeated.
    std::error_code ec;
    fs::remove_all(updates_dir(), ec);
    write_file(publish_dir() / "pkg-7.0.0.bin", "package 7.0.0");
    // The server still publishes 1.2.0, so an update_available for 7.0.0 can only come from the
    // pushed manifest.
    u.check_and_download(false, Json::parse(manifest_for("7.0.0")), true);
    EXPECT_NE(last(events).value("version", ""), "");
    const auto available = events->of("update_available");
    ASSERT_FALSE(available.empty());
    EXPECT_EQ(available.back().value("version", ""), "7.0.0");
    EXPECT_EQ(server->http_requests("/update/manifest.json.minisig"), 0);
    EXPECT_EQ(std::stoi(count_text(log_text(), warning)), std::stoi(before) + 1);
}
