// A time service steps the agent's wall clock under a running countdown: the press keeps its
// moment. The agent is velanto-probe, a real child process, with libfaketime between it and the
// wall clock (its steady clock untouched); the room server in this process keeps the true time
// and notes when each receipt arrives.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>
#include <string>
#include <thread>

#include "agent/protocol.h"
#include "roomserver/roomserver.h"

using namespace velanto;
using namespace velanto::roomserver;

namespace {

void write_file(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

int count_in_file(const QString& path, const std::string& part) {
    QFile file(path);
    const std::string text = file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : "";
    int seen = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++seen;
    return seen;
}

}  // namespace

TEST(SteppedClock, AStepOfTheWallClockUnderACountdownMovesNoPress) {
    ASSERT_TRUE(*VELANTO_LIBFAKETIME) << "libfaketime is missing: run scripts/setup";
    RoomServer server;
    server.add_room("STEP", {"步进", ""});
    QTemporaryDir home;
    const QString step_file = home.filePath("wall-step");
    write_file(step_file, "+0");

    QProcess probe;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("LD_PRELOAD", VELANTO_LIBFAKETIME);
    env.insert("FAKETIME_TIMESTAMP_FILE", step_file);
    env.insert("FAKETIME_NO_CACHE", "1");   // read the step at every look at the wall clock
    env.insert("DONT_FAKE_MONOTONIC", "1");  // the steady clock runs on untouched
    // Under the address checker its runtime must come first; the preload comes before it.
    env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
    probe.setProcessEnvironment(env);
    const QString output = home.filePath("probe.out");
    probe.setStandardOutputFile(output);
    probe.setStandardErrorFile(home.filePath("probe.log"));
    probe.start(QString(VELANTO_TOOLS_DIR) + "/velanto-probe",
                {"--server", QString::fromStdString(server.http_url()), "--room", "step", "--nickname", "步进机"});
    ASSERT_TRUE(probe.waitForStarted(5000));
    // Commands come once the clock burst is over, so that each is converted with it.
    const auto synced_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count_in_file(output, "\"clock_sample\"") < DENSE_SYNC_SAMPLES && std::chrono::steady_clock::now() < synced_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(count_in_file(output, "\"clock_sample\""), DENSE_SYNC_SAMPLES);

    // A second forward, then two back: each step lands mid-countdown, a second before the press.
    const char* steps[] = {"+1", "-1"};
    for (std::size_t n = 1; n <= std::size(steps); ++n) {
        const auto sent = server.command_all(CMD_PLAY, 2500);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        write_file(step_file, steps[n - 1]);
        ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, n, 10)) << steps[n - 1];
        const Received receipt = server.received_of(CMD_RECEIPT)[n - 1];
        EXPECT_EQ(receipt.msg.value("command_id", ""), sent.id);
        // The receipt leaves a few ms after the press; a moved press would be a whole second off.
        EXPECT_NEAR(receipt.server_ms - sent.at, 0, 250) << "wall clock stepped to " << steps[n - 1] << " s";
    }
    probe.closeWriteChannel();
    if (!probe.waitForFinished(5000)) probe.kill();
    probe.waitForFinished(5000);
}
