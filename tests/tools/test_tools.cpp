// The developer tools as real child processes: the probe against the loopback room server, the
// room server program driven through its console with a probe joined to it, and the command
// lines of all three tools.
#include <gtest/gtest.h>

#include <map>

#include <signal.h>

#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>

#include "agent/protocol.h"
#include "agent/system/version.h"
#include "roomserver/roomserver.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/release.h"
#include "support/test_ca.h"
#include "support/jack_rig.h"
#include "support/udp_receiver.h"
#include "tools/tool_child.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

// The password the tests give to rooms and tools. They also search captured tool output for these
// same bytes, so it has to be text that no ordinary message contains.
const char PASSWORD[] = "hunter2-pw";

// A release 9.9.9 with one package, for `key`, in `dir`.
void publish_release(const QString& dir, const std::string& key, const std::string& package) {
    // The digest and the size below are taken from the bytes written as pkg.bin, so manifest and
    // package agree. The key is pasted into the JSON unescaped and must hold no quote or
    // backslash.
    const std::string digest = sha256_hex(package);
    write_file((dir + "/pkg.bin").toStdString(), package);
    write_file((dir + "/manifest.json").toStdString(),
               R"({"schema": 1, "version": "9.9.9", "assets": {")" + key +
                   R"(": {"asset": "pkg.bin", "sha256": ")" + digest +
                   R"(", "size": )" + std::to_string(package.size()) + "}}}");
}

// Only the three options needed for joining a room; callers append the password, actions and the
// rest.
QStringList probe_args(const std::string& url, const std::string& room, const std::string& nickname) {
    return {"--server", QString::fromStdString(url), "--room", QString::fromStdString(room),
            "--nickname", QString::fromStdString(nickname)};
}

}  // namespace

// Runs the probe through a whole visit: join, clock samples, one play command, then end of input.
// Its printed lines are checked against what the in-process server received.
TEST(Probe, PrintsEveryEventAsAJsonLinePressesNoKeyAndLeavesAtTheEndOfInput) {
    SKIP_WITHOUT_TOOLS();
    RoomServer server;
    // The room is added as PROBE while the probe asks for "probe", so the join also depends on the
    // code matching in either case.
    server.add_room("PROBE", {"探针房间", PASSWORD});
    // Set before the probe starts, so that every clock answer it gets carries the shift.
    server.set_clock_offset_ms(1234.5);
    auto args = probe_args(server.http_url(), "probe", "探针一号");
    args << "--password" << PASSWORD << "--compensation" << "15";
    Child probe("velanto-probe", args);
    ASSERT_TRUE(probe.started());
    // The play command waits until the probe has printed this many clock samples, so the offset
    // checked further down rests on the full set and not on a first guess.
    ASSERT_NE(probe.wait_count("\"clock_sample\"", DENSE_SYNC_SAMPLES), "") << probe.all_output();

    const auto sent = server.command_all(CMD_PLAY, 300);
    const std::string fired = probe.wait_line("\"command_fired\"");
    ASSERT_NE(fired, "") << probe.all_output();
    // The printed line and the receipt travel by different ways, so each is waited for on its own.
    // Indexing [0] below is valid only once this has succeeded.
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const Json receipt = server.received_of(CMD_RECEIPT)[0].msg;
    EXPECT_EQ(receipt["command_id"], sent.id);
    // An error is the expected outcome here: the probe was started without --press-keys and says
    // that it presses no key. The receipt still carries an integer fired_at, so the timing can be
    // judged even though the action failed.
    EXPECT_EQ(receipt["status"], "error");
    EXPECT_EQ(receipt["detail"], "探针不按键");
    EXPECT_TRUE(receipt["fired_at"].is_number_integer());
    EXPECT_EQ(Json::parse(fired)["status"], "error");

    // End of input is how the probe is told to leave; it has to exit with 0.
    probe.close_stdin();
    EXPECT_EQ(probe.wait_exit(), 0);
    // The child's exit does not mean the server has already noticed the closed connection, so the
    // close event is awaited separately.
    ASSERT_TRUE(server.wait_until([](auto&, const std::vector<ServerEvent>& events) {
        return !events.empty() && events.back().what == "close";
    }));

    // One JSON object per line, from the first attempt to the orderly leave.
    std::vector<std::string> names;
    for (const auto& line : probe.lines()) {
        // With exceptions turned off, a malformed line gives a discarded value that is no object,
        // so the assertion shows the line instead of the test ending in a throw.
        const Json record = Json::parse(line, nullptr, false);
        ASSERT_TRUE(record.is_object()) << line;
        names.push_back(record.value("event", ""));
        if (names.back() == "command_scheduled") {
            EXPECT_EQ(record["compensation_ms"], 15);
            // Both processes read the same machine clock, so the measured offset should be the
            // configured shift itself; anything from 1229.5 to 1239.5 ms passes.
            EXPECT_NEAR(record["offset_ms"].get<double>(), 1234.5, 5.0);
        }
    }
    // Guards the access to names[1] below.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names.front(), "connecting");
    EXPECT_EQ(names[1], "connected");
    EXPECT_EQ(names.back(), "disconnected");

    const Json joined = server.received_of(AGENT_JOIN)[0].msg;
    EXPECT_EQ(joined["nickname"], "探针一号");
    EXPECT_EQ(joined["password"], PASSWORD);
    // The join above proves that the password reached the server, so its absence here means the
    // probe kept it out of its output, not that it never had it.
    EXPECT_EQ(probe.all_output().find(PASSWORD), std::string::npos);
}

// Gives one command two actions, of which the key action fails, and checks that the OSC message
// still goes out and that the receipt names the failing one.
TEST(Probe, RunsTheActionsGivenForACommandOscFirst) {
    SKIP_WITHOUT_TOOLS();
    // The receiver has to exist before the arguments are built, because its port goes into the
    // action URL.
    UdpReceiver cue_software;
    ASSERT_TRUE(cue_software.available());
    RoomServer server;
    server.add_room("PROBE", {"探针房间", PASSWORD});
    auto args = probe_args(server.http_url(), "probe", "探针");
    const QString osc = QStringLiteral("osc://127.0.0.1:%1/cue/go,i:7").arg(cue_software.port());
    args << "--password" << PASSWORD << "--action" << "play=key:right" << "--action" << "play=" + osc;
    Child probe("velanto-probe", args);
    ASSERT_TRUE(probe.started());
    ASSERT_NE(probe.wait_count("\"clock_sample\"", DENSE_SYNC_SAMPLES), "") << probe.all_output();

    server.command_all(CMD_PLAY, 300);
    // The length is given because the message holds NUL bytes. OSC pads strings to multiples of
    // four: "/cue/go" and one NUL make 8 bytes, ",i" and two NULs make 4, and the integer 7 in
    // big-endian order makes 4, so 16 in all.
    EXPECT_EQ(cue_software.wait_datagram(10000), std::string("/cue/go\0,i\0\0\0\0\0\x07", 16));
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const Json receipt = server.received_of(CMD_RECEIPT)[0].msg;
    // The probe presses no key, so the key action fails and says which it was.
    EXPECT_EQ(receipt["status"], "error");
    EXPECT_EQ(receipt["detail"], "动作 key:right 失败: 探针不按键");
    const std::string fired = probe.wait_line("\"command_fired\"");
    ASSERT_NE(fired, "") << probe.all_output();
    // The actions are listed in the order of the command line, the key before the OSC message.
    EXPECT_EQ(Json::parse(fired)["actions"], "key:right, " + osc.toStdString());

    // A command without actions of its own presses Space, as always.
    server.command_all(CMD_PAUSE, 300);
    // Pause was given no action, so it falls back to the key, and its detail lacks the prefix that
    // names an action.
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 2));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[1].msg["detail"], "探针不按键");
    // Checked after the second receipt: the pause must not have sent the message that belongs to
    // play.
    EXPECT_EQ(cue_software.waiting(), std::vector<std::string>{});
    probe.close_stdin();
    EXPECT_EQ(probe.wait_exit(), 0);
}

// Play goes to a MIDI port that exists and pause to one that does not, so one run shows both a
// delivered message and a failed one.
TEST(Probe, SendsMidiToAPortOnJackAndToldAPortItCannotOpen) {
    SKIP_WITHOUT_TOOLS();
    JackServer jack;  // the probe finds it through JACK_DEFAULT_SERVER, which it inherits
    // A machine without JACK skips the test, but a JACK server that is present and does not run is
    // a failure.
    if (jack.missing()) GTEST_SKIP() << jack.error();
    ASSERT_TRUE(jack.running()) << jack.error();
    // Opened before the probe starts, since the probe's message about the unknown port lists the
    // ports it found, and "desk:in" has to be among them.
    MidiReceiver desk("desk");
    ASSERT_TRUE(desk.running());
    RoomServer server;
    server.add_room("PROBE", {"探针房间", PASSWORD});
    auto args = probe_args(server.http_url(), "probe", "探针");
    args << "--password" << PASSWORD << "--action" << "play=midi:desk/pc:3:42" << "--action"
         << "pause=midi:mixer/cc:1:7:0";
    Child probe("velanto-probe", args);
    ASSERT_TRUE(probe.started());
    ASSERT_NE(probe.wait_count("\"clock_sample\"", DENSE_SYNC_SAMPLES), "") << probe.all_output();
    // No command has been sent yet: the port that cannot be opened is reported ahead of time, and
    // the probe carries on regardless.
    EXPECT_NE(probe.all_output().find("动作 midi:mixer/cc:1:7:0 不可用: 没有 MIDI 输出端口「mixer」，现有：「desk:in」"),
              std::string::npos)
        << probe.all_output();

    server.command_all(CMD_PLAY, 300);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    // The status is "ok" although the probe presses no keys, because play has only the MIDI action
    // and no key is involved.
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[0].msg["status"], "ok");
    const auto arrived = desk.wait_for(1);
    ASSERT_EQ(arrived.size(), 1u);
    // A program change is 0xC0 plus the channel counted from zero, so channel 3 gives 0xC0 + 2 =
    // 0xC2. The program number 42 is sent as written.
    EXPECT_EQ(arrived[0].bytes, (std::vector<std::uint8_t>{0xc2, 42}));
    server.command_all(CMD_PAUSE, 300);
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 2));
    EXPECT_EQ(server.received_of(CMD_RECEIPT)[1].msg["status"], "error");
    probe.close_stdin();
    EXPECT_EQ(probe.wait_exit(), 0);
}

// Checks each way of passing the password by looking at the join message the server received, then
// the failure for a file that cannot be read and the warning in the help text.
TEST(Probe, TakesThePasswordFromAFileOrTheEnvironmentAndSaysWhy) {
    SKIP_WITHOUT_TOOLS();
    QTemporaryDir dir;
    const QString file = dir.path() + "/password";
    // Only the first line counts, without its CR LF: from this file the joined password must be
    // exactly PASSWORD, with neither "\r" nor "second line" attached.
    write_file(file.toStdString(), std::string(PASSWORD) + "\r\nsecond line\n");
    // In the last row both weaker sources hold "wrong", so the join can only carry the right
    // password if the file wins over them.
    const struct {
        const char* label;
        QStringList extra_args;
        std::map<QString, QString> env;
    } cases[] = {
        {"file", {"--password-file", file}, {}},
        {"environment", {}, {{"VELANTO_ROOM_PASSWORD", PASSWORD}}},
        {"the file over the environment and the command line",
         {"--password", "wrong", "--password-file", file},
         {{"VELANTO_ROOM_PASSWORD", "wrong"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new server for each case, so that the first join it holds belongs to this case.
        RoomServer server;
        server.add_room("PW", {"房间", PASSWORD});
        Child probe("velanto-probe", probe_args(server.http_url(), "pw", "p") + c.extra_args, c.env);
        ASSERT_NE(probe.wait_line("\"connected\""), "") << probe.all_output();
        EXPECT_EQ(server.received_of(AGENT_JOIN).at(0).msg["password"], PASSWORD);
        probe.close_stdin();
        EXPECT_EQ(probe.wait_exit(), 0);
    }
    Child missing("velanto-probe", probe_args("http://127.0.0.1:1", "pw", "p") << "--password-file"
                                                                                << dir.path() + "/none");
    // An unreadable password file counts as a usage error, status 2, rather than as a failed
    // connection.
    EXPECT_EQ(missing.wait_exit(), 2);
    EXPECT_NE(missing.all_output().find("--password-file: cannot read"), std::string::npos);
    Child help("velanto-probe", {"--help"});
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_NE(help.all_output().find("visible to every user"), std::string::npos);
}

// Either signal has to lead to the same orderly leave as the end of input, with status 0 instead
// of death by the signal.
TEST(Probe, LeavesTheRoomAndExitsZeroOnSigintAndSigterm) {
    SKIP_WITHOUT_TOOLS();
    for (int signo : {SIGINT, SIGTERM}) {
        RoomServer server;
        server.add_room("SIG", {});
        Child probe("velanto-probe", probe_args(server.http_url(), "sig", "p"));
        // The signal is sent only once the room is joined, so that there is a connection to leave
        // and a "disconnected" line to expect.
        ASSERT_NE(probe.wait_line("\"connected\""), "") << probe.all_output();
        probe.signal(signo);
        EXPECT_EQ(probe.wait_exit(), 0) << "signal " << signo;
        EXPECT_NE(probe.lines().back().find("\"disconnected\""), std::string::npos) << signo;
    }
    // Room and nickname are missing, so the command line is refused; the message must not repeat
    // the password that was given with it.
    Child wrong("velanto-probe", {"--server", "http://127.0.0.1:1", "--password", PASSWORD});
    EXPECT_EQ(wrong.wait_exit(), 2);
    EXPECT_EQ(wrong.all_output().find(PASSWORD), std::string::npos);
}

// Here both ends are child processes. Console lines are written to the server, and their effect is
// read from the output of the server, of the probe, or of both, before the next step, which keeps
// the order of events fixed.
TEST(RoomServerTool, ItsConsoleDrivesAJoinedProbe) {
    SKIP_WITHOUT_TOOLS();
    QTemporaryDir reports;
    const std::string report = reports.path().toStdString() + "/rehearsal.csv";
    // Port 0 lets the system pick a free port, which is then read from the banner. The
    // --agent-clock entry is tied to a nickname, so the probe has to join under exactly that name
    // to get it.
    Child server("velanto-room-server",
                 {"--port", "0", "--room", "con", "--password", PASSWORD, "--lead-ms", "400",
                  "--clock-offset-ms", "-3000", "--clock-jitter-ms", "2", "--agent-clock", "探针=2500,100",
                  "--report", QString::fromStdString(report)});
    const std::string banner = server.wait_line("listening on http://");
    ASSERT_NE(banner, "") << server.all_output();
    const std::string url = banner.substr(banner.find("http://"));
    EXPECT_NE(server.wait_line("operator page " + url + "/ (open: loopback only)"), "");
    // The room was given as "con" and is shown as CON; without a --room-name the code also serves
    // as the name.
    ASSERT_NE(server.wait_line("room CON (CON, password required)"), "");
    ASSERT_NE(server.wait_line("clock answers held back 2 ms on average (exponential)"), "");
    ASSERT_NE(server.wait_line("agent 探针 sees the clock +2500.0 ms off, running 100 ppm fast"), "");

    auto args = probe_args(url, "CON", "探针");
    args << "--password" << PASSWORD;
    Child probe("velanto-probe", args);
    ASSERT_NE(probe.wait_count("\"clock_sample\"", DENSE_SYNC_SAMPLES), "") << probe.all_output();
    ASSERT_NE(server.wait_line("join 探针 -> room CON (new"), "") << server.all_output();

    server.write_line("comp 探针 25");
    // Matched as a whole line, so the order of the fields and the lack of spaces are part of what
    // is checked.
    ASSERT_NE(probe.wait_line("{\"event\":\"comp_changed\",\"compensation_ms\":25}"), "") << probe.all_output();
    server.write_line("agents");
    const std::string row = server.wait_line("  探针  room CON");
    EXPECT_NE(row.find("comp 25 ms"), std::string::npos) << row;

    server.write_line("play");
    const std::string receipt = server.wait_line("receipt play #");
    EXPECT_NE(receipt.find("from 探针: error (探针不按键), fired_at "), std::string::npos) << receipt;
    // The probe's clock is 2.5 s off the server's; its fired_at is read back onto the server's.
    const auto deviation = receipt.find(", deviation ");
    // Without this check a missing field would make the substr below start at a meaningless
    // position.
    ASSERT_NE(deviation, std::string::npos) << receipt;
    // The text ", deviation " is 12 characters long, and stod reads the number after it and stops
    // at whatever follows. If the 2500 ms shift were not taken out, the value would be far beyond
    // the limit of 100.
    EXPECT_LT(std::abs(std::stod(receipt.substr(deviation + 12))), 100) << receipt;
    ASSERT_NE(probe.wait_line("\"command_fired\""), "");

    // Only the first eight characters of an id are shown, so "nothing-like-this" appears as
    // "nothing-". The cancel still goes to the one joined agent although the server knows no such
    // command.
    server.write_line("cancel nothing-like-this");
    EXPECT_NE(server.wait_line("cancel #nothing- -> 1 agent"), "");
    // The server was started without --updates, so this has to give an error line and leave the
    // console working, as does the unknown command after it.
    server.write_line("push-update");
    EXPECT_NE(server.wait_line("error: no updates directory"), "");
    server.write_line("bogus");
    EXPECT_NE(server.wait_line("unknown command bogus"), "");

    // The report is read only after the server has exited, when the file is complete.
    server.write_line("quit");
    EXPECT_EQ(server.wait_exit(), 0);
    EXPECT_NE(server.wait_line("report written to " + report), "");
    // The play with the probe's receipt; the cancel of an unknown id is no command.
    const std::string csv = read_text(report);
    EXPECT_TRUE(csv.starts_with(R"("command_id","command","agent","at","fired_at","deviation_ms","status","detail")"
                                "\r\n")) << csv;
    // The command id and the times differ from run to run, so only the fields around them are
    // matched.
    EXPECT_NE(csv.find(R"(,"play","探针",)"), std::string::npos) << csv;
    EXPECT_NE(csv.find(R"(,"error","探针不按键")" "\r\n"), std::string::npos) << csv;
    // The server going away shows up in the probe as "disconnected"; the probe itself is then
    // ended through its input.
    EXPECT_NE(probe.wait_line("\"disconnected\""), "");
    probe.close_stdin();
    EXPECT_EQ(probe.wait_exit(), 0);
    // Both programs got the password on their command lines, and neither may print it.
    EXPECT_EQ(server.all_output().find(PASSWORD), std::string::npos);
    EXPECT_EQ(probe.all_output().find(PASSWORD), std::string::npos);
}

// Pushes a manifest that is refused and then a good one in the same process, which shows that the
// refusal left the server able to go on.
TEST(RoomServerTool, RefusesAManifestNestedTooDeepAndKeepsRunning) {
    SKIP_WITHOUT_TOOLS();
    QTemporaryDir updates;
    const QString manifest = updates.filePath("manifest.json");
    const int depth = 100000;
    // The brackets balance, so this is valid JSON, and its depth of over 100000 against a limit of
    // 64 is the only ground for refusing it.
    write_file(manifest.toStdString(), R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
    Child server("velanto-room-server", {"--port", "0", "--updates", updates.path()});
    ASSERT_NE(server.wait_line("listening on http://"), "") << server.all_output();

    server.write_line("push-update");
    const std::string refused = server.wait_line("error: ");
    EXPECT_NE(refused.find("manifest.json nests deeper than 64 levels"), std::string::npos)
        << server.all_output();

    // Replaced while the server runs: the second push must read the file again and not remember
    // the first result. Nobody has joined, hence 0 agents.
    write_file(manifest.toStdString(), R"({"schema":1,"version":"9.0.0","assets":{}})");
    server.write_line("push-update");
    EXPECT_NE(server.wait_line("update.available (version 9.0.0) -> 0 agents"), "") << server.all_output();
    server.write_line("quit");
    EXPECT_EQ(server.wait_exit(), 0);
}

// Covers the three exit statuses of an update check: 0 for a downloaded package, 1 for a check
// that failed, 2 for a command line that cannot be used.
TEST(Probe, ChecksForAnUpdateAsAPlatformWouldAndExitsOneOnAFailure) {
    SKIP_WITHOUT_TOOLS();
    QTemporaryDir publish;
    const std::string package(200000, 'p');
    publish_release(publish.path(), "windows-x64", package);
    RoomServer::Options options;
    options.updates_dir = publish.path().toStdString();
    RoomServer server(options);
    const QString url = QString::fromStdString(server.http_url());

    // The platform key is stated, so the result does not depend on the system the test runs on.
    Child ok("velanto-probe", {"--check-update", "--server", url, "--platform-key", "windows-x64"});
    EXPECT_EQ(ok.wait_exit(30), 0) << ok.all_output();
    const auto& lines = ok.lines();
    ASSERT_GE(lines.size(), 2u) << ok.all_output();
    EXPECT_NE(lines.front().find("\"update_available\""), std::string::npos);
    EXPECT_NE(lines.back().find("\"update_downloaded\""), std::string::npos);
    // The package is looked up in the child's own home directory and compared byte for byte with
    // what was published.
    QFile downloaded(ok.home() + "/.config/Velanto/updates/pkg.bin");
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll().toStdString(), package);

    // The manifest lists windows-x64 alone, so a check for macos-arm64 finds no package and fails
    // with 1, the last line being the failure.
    Child other("velanto-probe", {"--check-update", "--server", url, "--platform-key", "macos-arm64"});
    EXPECT_EQ(other.wait_exit(30), 1) << other.all_output();
    ASSERT_FALSE(other.lines().empty());
    EXPECT_NE(other.lines().back().find("\"update_failed\""), std::string::npos);

    Child usage("velanto-probe", {"--check-update"});
    EXPECT_EQ(usage.wait_exit(), 2);
    EXPECT_NE(usage.all_output().find("--check-update needs --server"), std::string::npos);
}

// Runs the same check against one publication in turn unsigned, signed with the expected key, and
// signed with a key other than the one given.
TEST(Probe, ChecksASignedPublicationAsABuildWithThatKeyWould) {
    SKIP_WITHOUT_TOOLS();
    QTemporaryDir publish;
    publish_release(publish.path(), "windows-x64", std::string(1000, 'p'));
    const std::filesystem::path dir = publish.path().toStdString();
    // The first pair signs the manifest; the second never signs and only supplies a key that does
    // not match.
    fixture::MinisignKeys ours, other;
    ASSERT_EQ(fixture::make_minisign_keys(dir, "ours", ours), "");
    ASSERT_EQ(fixture::make_minisign_keys(dir, "other", other), "");
    RoomServer::Options options;
    options.updates_dir = dir;
    RoomServer server(options);
    const QString url = QString::fromStdString(server.http_url());
    const QStringList check{"--check-update", "--server", url, "--platform-key", "windows-x64",
                            "--update-key"};

    // Unsigned: refused before any package is fetched.
    Child unsigned_check("velanto-probe", check + QStringList{QString::fromStdString(ours.pub.string())});
    EXPECT_EQ(unsigned_check.wait_exit(30), 1) << unsigned_check.all_output();
    EXPECT_NE(unsigned_check.all_output().find("更新清单缺少发布方签名"), std::string::npos);
    // The server's request count proves that the refusal came before the download, which the exit
    // status alone would not show.
    EXPECT_EQ(server.http_requests("/update/pkg.bin"), 0);

    // Kept in a variable because the same text is expected word for word in the probe's output; it
    // holds nothing that JSON would escape.
    const std::string comment = "timestamp:" + std::to_string(QDateTime::currentSecsSinceEpoch()) +
                                " velanto-agent 9.9.9";
    // The signature covers the manifest's bytes, so this has to follow publish_release, and any
    // later change to the file would need a new signature.
    ASSERT_EQ(fixture::minisign_sign(ours, dir / "manifest.json", false, comment), "");
    // The key as a file and as its base64 text: the signature line names the key and comment.
    for (const std::string& key : {ours.pub.string(), ours.pub_base64}) {
        Child ok("velanto-probe", check + QStringList{QString::fromStdString(key)});
        EXPECT_EQ(ok.wait_exit(30), 0) << ok.all_output();
        const std::string line = ok.wait_line("\"manifest_signature\"");
        EXPECT_NE(line.find("\"key_id\":\"" + key_id_text(ours.key.key_id) + "\""), std::string::npos)
            << line;
        EXPECT_NE(line.find("\"trusted_comment\":\"" + comment + "\""), std::string::npos) << line;
        EXPECT_NE(ok.lines().back().find("\"update_downloaded\""), std::string::npos);
    }
    // Another key: refused, naming the key id that signed.
    Child wrong("velanto-probe", check + QStringList{QString::fromStdString(other.pub_base64)});
    EXPECT_EQ(wrong.wait_exit(30), 1) << wrong.all_output();
    // The id looked for is that of the key that signed, not of the key passed on the command line.
    EXPECT_NE(wrong.all_output().find(key_id_text(ours.key.key_id)), std::string::npos)
        << wrong.all_output();

    // Text that is neither a key file nor a key is a usage error, so status 2, unlike the 1 of a
    // signature that does not match.
    Child bad("velanto-probe", check + QStringList{"not-a-key"});
    EXPECT_EQ(bad.wait_exit(), 2);
    EXPECT_NE(bad.all_output().find("--update-key"), std::string::npos) << bad.all_output();
}

// Follows one data directory through four runs. What decides is the time in the signature's
// trusted comment: it has to be newer than the one accepted before, whatever the version number
// does.
TEST(Probe, RemembersTheNewestSignatureAcrossRunsTakesAWithdrawalAndRefusesTheLegacyForm) {
    SKIP_WITHOUT_TOOLS();
    QTemporaryDir publish, home;
    publish_release(publish.path(), "windows-x64", std::string(1000, 'p'));
    const std::filesystem::path dir = publish.path().toStdString();
    const std::filesystem::path manifest = dir / "manifest.json";
    fixture::MinisignKeys ours;
    ASSERT_EQ(fixture::make_minisign_keys(dir, "ours", ours), "");
    RoomServer::Options options;
    options.updates_dir = dir;
    RoomServer server(options);
    const QStringList check{"--check-update", "--server", QString::fromStdString(server.http_url()),
                            "--platform-key", "windows-x64", "--update-key",
                            QString::fromStdString(ours.pub_base64)};
    // Read once, so that the signing times below keep a fixed order however long the runs take.
    const std::int64_t now = QDateTime::currentSecsSinceEpoch();
    // Signs the manifest as it stands on disk, replacing the signature used so far, and returns an
    // error text that is empty on success.
    auto sign_at = [&](std::int64_t t, bool legacy = false) {
        return fixture::minisign_sign(ours, manifest, legacy, "timestamp:" + std::to_string(t));
    };
    // Each run is a fresh process with the same data directory: a restart.
    auto run = [&](int status, const std::string& says) {
        // HOME is the same directory in each run, which is what carries the remembered signature
        // from one process to the next.
        Child probe("velanto-probe", check, {{"HOME", home.path()}});
        EXPECT_EQ(probe.wait_exit(30), status) << probe.all_output();
        EXPECT_NE(probe.all_output().find(says), std::string::npos) << probe.all_output();
    };

    ASSERT_EQ(sign_at(now - 100), "");
    run(0, "\"update_downloaded\"");
    // The same release under an older signature: a replay, refused before its package.
    const int fetched = server.http_requests("/update/pkg.bin");
    ASSERT_EQ(sign_at(now - 200), "");
    run(1, "早于已接受过的签名");
    EXPECT_EQ(server.http_requests("/update/pkg.bin"), fetched);
    // The publisher withdraws 9.9.9: a lower version under a newer signature is taken.
    std::string text = read_text(manifest);
    // The first "9.9.9" in the text is the version field. Changing it breaks the existing
    // signature, so the manifest has to be signed again before the next run.
    text.replace(text.find("9.9.9"), 5, "9.9.8");
    write_file(manifest, text);
    ASSERT_EQ(sign_at(now), "");
    // Version 9.9.8 is lower than the 9.9.9 taken before, but its signature time, now, is later
    // than now - 100, so it is accepted.
    run(0, "\"version\":\"9.9.8\"");
    // The legacy form, however fresh, is never taken.
    ASSERT_EQ(sign_at(now + 1, true), "");
    run(1, "旧式签名");
}

TEST(Probe, RefusesABadCommandLineWithStatusTwoAndSaysWhy) {
    SKIP_WITHOUT_TOOLS();
    // Apart from its one mistake a row is meant to be acceptable where that matters: the rows with
    // --action carry the required options, so that the action is what gets refused and not a
    // missing room or nickname.
    const struct {
        QStringList args;
        const char* says;
    } cases[] = {
        {{"--server", "ws://h", "--room", "R", "--nickname", "n", "--press-keys=1"},
         "Unexpected value after '--press-keys'"},
        {{"--server", "ws://h", "--room"}, "Missing value after '--room'"},
        {{"--server", "ws://h", "--bogus=1"}, "Unknown option 'bogus'"},
        {{"stray"}, "unexpected argument"},
        {{"--server", "ws://h", "--room", "R", "--nickname", "n", "--action", "stop=key:a"},
         "COMMAND play, pause or test"},
        {{"--server", "ws://h", "--room", "R", "--nickname", "n", "--action", "play=key:f13"}, "未知的按键「f13」"},
        {{"--server", "ws://h", "--room", "R", "--nickname", "n", "--action", "play=midi:desk/note:0:60:100"},
         "MIDI 通道「0」无效（1–16）"},
        {{"--server", "ws://h", "--check-update", "--action", "play=key:a"}, "--action does not go with --check-update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        Child probe("velanto-probe", c.args);
        EXPECT_EQ(probe.wait_exit(), 2);
        EXPECT_NE(probe.all_output().find(c.says), std::string::npos) << probe.all_output();
    }
}

// Runs the same program twice against an HTTPS server with a throw-away certificate, first without
// and then with the matching root beside it.
TEST(Probe, ChecksOverHttpsWithTheBundleBesideTheProgramOnly) {
    SKIP_WITHOUT_TOOLS();
    QTemporaryDir work;
    const std::filesystem::path dir = work.path().toStdString();
    const TestCa ca = make_test_ca(dir);
    ASSERT_EQ(ca.error, "");
    QTemporaryDir publish;
    publish_release(publish.path(), "macos-arm64", std::string(5000, 'm'));
    RoomServer::Options options;
    options.updates_dir = publish.path().toStdString();
    options.tls_cert = ca.cert;
    options.tls_key = ca.key;
    RoomServer server(options);
    const QString url = QString::fromStdString(server.http_url());
    // Makes sure that TLS is really in use; over plain HTTP the runs would say nothing about
    // certificates.
    ASSERT_TRUE(url.startsWith("https://"));

    // The probe trusts the bundle beside its program: a copy with the throw-away root.
    const QString program = work.path() + "/velanto-probe";
    // A copy in the temporary directory lets a bundle be put beside the program without touching
    // the built tools. QFile::copy keeps the permissions, so the copy can still be run.
    ASSERT_TRUE(QFile::copy(QString(VELANTO_TOOLS_DIR) + "/velanto-probe", program));
    const QStringList args{"--check-update", "--server", url, "--platform-key", "macos-arm64"};
    Child untrusted(program.toStdString(), args);
    EXPECT_EQ(untrusted.wait_exit(30), 1) << untrusted.all_output();

    // This file is the only difference between the two runs, so the success that follows is owed
    // to it.
    ASSERT_TRUE(QFile::copy(QString::fromStdString(ca.root.string()), work.path() + "/cacert.pem"));
    Child trusted(program.toStdString(), args);
    EXPECT_EQ(trusted.wait_exit(30), 0) << trusted.all_output();
    ASSERT_FALSE(trusted.lines().empty());
    EXPECT_NE(trusted.lines().back().find("\"update_downloaded\""), std::string::npos);
}

// Each tool answers --help and --version as Qt programs do and refuses a wrong command line with
// status 2 and one line on standard error that names the problem, never a value given.
TEST(ToolCommandLine, HelpVersionAndUsageErrors) {
    SKIP_WITHOUT_TOOLS();
    // Options are written with the placeholder shown in the help, so a changed placeholder fails
    // too. For velanto-make-manifest "--version" takes a value, and "-v" is listed as the way to
    // ask for the tool's own version.
    const struct {
        const char* tool;
        QStringList options;
    } tools[] = {
        {"velanto-probe",
         {"--server <URL>", "--room <CODE>", "--nickname <NAME>", "--password-file <PATH>", "--password <P>",
          "--room-name <NAME>", "--compensation <MS>", "--press-keys", "--check-update", "--platform-key <KEY>",
          "--update-key <PUBKEY>", "--version"}},
        {"velanto-room-server",
         {"--host <ADDR>", "--port <N>", "--room <CODE>", "--password <P>", "--room-name <NAME>",
          "--clock-offset-ms <MS>", "--clock-drift-ppm <PPM>", "--clock-jitter-ms <MEAN>",
          "--clock-stamp-delay-ms <MS>", "--clock-jitter-out-ms <MEAN>", "--agent-clock <NICKNAME=MS,PPM>",
          "--lead-ms <MS>", "--updates <DIR>", "--tls-cert <FILE>",
          "--tls-key <FILE>", "--control-token <TOKEN>", "--report <FILE>", "--version"}},
        {"velanto-make-manifest",
         {"--version <VERSION>", "--notes <TEXT>", "--notes-file <FILE>", "--codesign-authority <TEXT>",
          "--asset <KEY=FILE>", "-v"}},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.tool);
        for (const char* ask : {"--help", "-h"}) {
            Child help(t.tool, {ask});
            EXPECT_EQ(help.wait_exit(), 0) << ask;
            const QString text = QString::fromStdString(help.standard_output());
            for (const QString& option : t.options) EXPECT_TRUE(text.contains(option)) << option.toStdString();
        }
        // The release version of velanto-make-manifest takes the long name; alone it still asks.
        for (const char* ask : {"--version", "-v"}) {
            Child version(t.tool, {ask});
            EXPECT_EQ(version.wait_exit(), 0) << ask;
            // Compared as a whole, so a single line with name and version is all that may appear.
            EXPECT_EQ(version.standard_output(), std::string(t.tool) + " " + APP_VERSION + "\n") << ask;
        }
    }

    // Several rows sit on a boundary: 1e400 overflows a double and so is no number, 2.5 is a
    // number but not a whole one, and 65536 is one past the last port. The token "sixteen chars;
    // no" has 17 characters, so it is refused for what it contains and not for its length.
    const struct {
        const char* tool;
        QStringList args;
        const char* says;
    } wrong[] = {
        {"velanto-probe", {"--server", "ws://h", "--room", "R", "--nickname", "n", "--compensation", "1e400"},
         "--compensation needs a number"},
        {"velanto-probe", {"--server", "ws://h", "--room", "R", "--nickname", "n", "--compensation", "2.5"},
         "--compensation needs whole milliseconds"},
        {"velanto-probe", {"--server", "ws://h", "--room", "R"}, "--server, --room and --nickname are required"},
        {"velanto-probe", {"--check-update", "--server", "ws://h", "--room", "R"},
         "--room does not go with --check-update"},
        {"velanto-probe", {"--server", "ws://h", "--room", "R", "--nickname", "n", "--platform-key", "k"},
         "--platform-key goes only with --check-update"},
        {"velanto-probe", {"-password", PASSWORD, "-bogus=" + QString(PASSWORD)}, "Unknown option 'bogus'"},
        {"velanto-room-server", {"--port", "8o8o"}, "--port needs a number"},
        {"velanto-room-server", {"--port", "65536"}, "--port needs a whole number from 0 to 65535"},
        {"velanto-room-server", {"--clock-drift-ppm", "nan"}, "--clock-drift-ppm needs a number"},
        {"velanto-room-server", {"--clock-jitter-ms", "-1"}, "--clock-jitter-ms needs a mean of 0 or more"},
        {"velanto-room-server", {"--clock-stamp-delay-ms", "nan"}, "--clock-stamp-delay-ms needs a number"},
        {"velanto-room-server", {"--clock-stamp-delay-ms", "1e6"}, "--clock-stamp-delay-ms needs 0 to 10000 ms"},
        {"velanto-room-server", {"--clock-jitter-out-ms", "-1"}, "--clock-jitter-out-ms needs a mean of 0 or more"},
        {"velanto-room-server", {"--agent-clock", "stage=2500"}, "--agent-clock needs NICKNAME=MS,PPM"},
        {"velanto-room-server", {"--agent-clock", "=2500,10"}, "--agent-clock needs NICKNAME=MS,PPM"},
        {"velanto-room-server", {"--agent-clock", "stage=2500,x"}, "--agent-clock needs a number"},
        {"velanto-room-server", {"--agent-clock", "stage=2500,1e6"}, "a rate within ±1000 ppm"},
        {"velanto-room-server", {"--lead-ms="}, "--lead-ms needs a number"},
        {"velanto-room-server", {"--password", PASSWORD, "--room", "R"}, "--password belongs after a --room"},
        {"velanto-room-server", {"--room", "R", "--password", PASSWORD, "--tls-cert", "c.pem"},
         "--tls-cert and --tls-key go together"},
        {"velanto-room-server", {"--room", " "}, "--room needs a room code"},
        {"velanto-room-server", {"--port"}, "Missing value after '--port'"},
        {"velanto-room-server", {"--control-token", "short"}, "--control-token needs 16 or more characters"},
        {"velanto-room-server", {"--control-token", "sixteen chars; no"}, "--control-token needs 16 or more characters"},
        {"velanto-make-manifest", {"--version", "1.2.0", "--asset", "windows-x64"}, "--asset needs KEY=FILE"},
        {"velanto-make-manifest", {"--asset", "windows-x64=a.exe", "--version"}, "Missing value after '--version'"},
        {"velanto-make-manifest", {"--version", "1.2.0", "a.exe"}, "unexpected argument"},
        {"velanto-make-manifest", {"--notes-file=n.txt", "--sign"}, "Unknown option 'sign'"},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.args.join(' ').toStdString());
        Child tool(c.tool, c.args);
        EXPECT_EQ(tool.wait_exit(), 2);
        // The complaint belongs on standard error alone, so whatever reads the tool's output gets
        // nothing from a failed call.
        EXPECT_EQ(tool.standard_output(), "");
        const std::string err = tool.standard_error();
        EXPECT_TRUE(err.starts_with(std::string(c.tool) + ": ")) << err;
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        // The first newline must also be the last character, which means exactly one line. Empty
        // text would pass as well, since npos equals 0 - 1 in an unsigned size, but the prefix
        // check above already rules that out.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
        // Matters for the rows that pass PASSWORD as a value, among them an unknown option: the
        // message may name the option but not what was given with it.
        EXPECT_EQ(err.find(PASSWORD), std::string::npos) << err;
    }
}
