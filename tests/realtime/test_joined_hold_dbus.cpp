// The joined hold on Linux against stand-in desktop services (tests/helpers/dbus_stand_in.cpp)
// on a private dbus-daemon, which serves as both the session and the system bus.
#include <gtest/gtest.h>

#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agent/engine/engine.h"
#include "agent/realtime/joined_hold.h"
#include "agent/realtime/joined_hold_dbus.h"
#include "roomserver/roomserver.h"
#include "support/engine_harness.h"
#include "support/log_home.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

namespace {

const auto* const log_env = ::testing::AddGlobalTestEnvironment(new LogHome);

const std::string REASON = HOLD_REASON;

// The stand-in sees a closed descriptor and a call in the order they reach its event loop.
std::vector<std::string> sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Lines a child prints, one at a time.
class Lines {
public:
    explicit Lines(QProcess& process) : process_(process) {}
    // The next line, or empty after `timeout_ms` without one.
    std::string next_line(int timeout_ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!process_.canReadLine() && std::chrono::steady_clock::now() < end)
            process_.waitForReadyRead(50);
        if (!process_.canReadLine()) return {};
        return QString::fromUtf8(process_.readLine()).trimmed().toStdString();
    }
    std::vector<std::string> next(std::size_t n) {
        std::vector<std::string> out;
        while (out.size() < n) {
            std::string line = next_line();
            if (line.empty()) break;
            out.push_back(std::move(line));
        }
        return out;
    }

private:
    QProcess& process_;
};

void stop(QProcess& process) {
    process.terminate();
    if (!process.waitForFinished(5000)) process.kill();
    process.waitForFinished(5000);
}

// A dbus-daemon of our own, listening on a socket named `bus` in a temporary directory.
class PrivateBus {
public:
    PrivateBus() {
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(QStringLiteral("dbus-daemon"),
                       {"--session", "--nofork", "--nopidfile", "--print-address",
                        "--address=unix:path=" + dir.path() + "/bus"});
        if (process_.waitForStarted(5000)) address = Lines(process_).next_line();
        if (address.empty()) ADD_FAILURE() << "dbus-daemon gave no address (scripts/setup installs it)";
    }
    ~PrivateBus() { stop(process_); }
    PrivateBus(const PrivateBus&) = delete;

    QTemporaryDir dir;  // the socket's directory, where XDG_RUNTIME_DIR may point
    std::string address;

private:
    QProcess process_;
};

// The stand-in services on `address`; "ready" once they own their names.
class StandIn {
public:
    StandIn(const std::string& address, const QString& services, bool silent = false) {
        QStringList args{QString::fromStdString(address), services};
        if (silent) args << "silent";
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start(VELANTO_DBUS_STAND_IN, args);
        ready_ = process_.waitForStarted(5000) && lines_.next_line() == "ready";
    }
    ~StandIn() { stop(process_); }
    StandIn(const StandIn&) = delete;

    bool ready() const { return ready_; }
    // What the services were asked and given back, a line each.
    Lines& lines() { return lines_; }

private:
    QProcess process_;
    Lines lines_{process_};
    bool ready_ = false;
};

// The buses' environment for the life of the object, as a desktop session sets it.
class BusEnvironment {
public:
    BusEnvironment(const std::string& session, const std::string& system, const QString& runtime_dir = {}) {
        set("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(session));
        set("DBUS_SYSTEM_BUS_ADDRESS", QString::fromStdString(system));
        set("XDG_RUNTIME_DIR", runtime_dir);
    }
    ~BusEnvironment() {
        for (const auto& [name, value] : saved_)
            value.isNull() ? qunsetenv(name) : qputenv(name, value);
    }
    BusEnvironment(const BusEnvironment&) = delete;

private:
    void set(const char* name, const QString& value) {
        saved_.emplace_back(name, qgetenv(name));
        value.isEmpty() ? qunsetenv(name) : qputenv(name, value.toUtf8());
    }
    std::vector<std::pair<const char*, QByteArray>> saved_;
};

TEST(DbusHold, HoldsWhatTheDesktopOffersAndGivesItAllBack) {
    struct Case {
        QString services;
        std::string text;
        std::vector<std::string> asked;
        std::vector<std::string> given_back;
    } cases[] = {
        {"screensaver,login1", "屏幕保护已抑制；login1 已阻止空闲和睡眠",
         {"ScreenSaver.Inhibit Velanto|" + REASON + " -> 7",
          "Manager.Inhibit idle:sleep|Velanto|" + REASON + "|block"},
         {"login1 descriptor closed", "ScreenSaver.UnInhibit 7"}},
        // A sandboxed or minimal desktop: only the portal.
        {"portal,login1", "桌面门户已抑制空闲和睡眠；login1 已阻止空闲和睡眠",
         {"Inhibit.Inhibit |12|reason=" + REASON + " -> /org/freedesktop/portal/desktop/request/stand_in/t7",
          "Manager.Inhibit idle:sleep|Velanto|" + REASON + "|block"},
         {"login1 descriptor closed", "Request.Close /org/freedesktop/portal/desktop/request/stand_in/t7"}},
        // A desktop session without logind.
        {"screensaver", "屏幕保护已抑制；login1：服务不存在",
         {"ScreenSaver.Inhibit Velanto|" + REASON + " -> 7"},
         {"ScreenSaver.UnInhibit 7"}},
    };
    for (const auto& c : cases) {
        const std::string name = c.services.toStdString();
        PrivateBus bus;
        ASSERT_FALSE(bus.address.empty()) << name;
        StandIn services(bus.address, c.services);
        ASSERT_TRUE(services.ready()) << name;
        const BusEnvironment env(bus.address, bus.address);
        DbusHold hold;
        const HoldAnswer answer = hold.begin_hold();
        EXPECT_TRUE(answer.held) << name;
        EXPECT_EQ(answer.what, c.text) << name;
        EXPECT_EQ(services.lines().next(c.asked.size()), c.asked) << name;
        // Nothing is given back before the end.
        EXPECT_EQ(services.lines().next_line(200), "") << name;
        hold.end_hold(answer.token);
        EXPECT_EQ(sorted(services.lines().next(c.given_back.size())), sorted(c.given_back)) << name;
        // A second end of the same token gives nothing back twice.
        hold.end_hold(answer.token);
        EXPECT_EQ(services.lines().next_line(200), "") << name;
    }
}

TEST(DbusHold, FindsTheSessionBusInTheRuntimeDirectory) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    StandIn services(bus.address, "screensaver");
    ASSERT_TRUE(services.ready());
    // No address in the environment: the session's bus is $XDG_RUNTIME_DIR/bus.
    const BusEnvironment env("", "unix:path=" + bus.dir.path().toStdString() + "/absent", bus.dir.path());
    DbusHold hold;
    const HoldAnswer answer = hold.begin_hold();
    EXPECT_TRUE(answer.held);
    EXPECT_EQ(answer.what, "屏幕保护已抑制；系统总线不可用");
    hold.end_hold(answer.token);
    EXPECT_EQ(services.lines().next(2), (std::vector<std::string>{"ScreenSaver.Inhibit Velanto|" + REASON + " -> 7",
                                                                "ScreenSaver.UnInhibit 7"}));
}

// Whatever is missing, the join goes on: one warning for the process and the hold not granted.
TEST(DbusHold, NoBusOrNoServiceLeavesOneWarningAndTheJoinGoesOn) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    const std::string absent = "unix:path=" + bus.dir.path().toStdString() + "/absent";
    struct Case {
        const char* name;
        std::string session;
        std::string system;
        std::string text;
    } cases[] = {
        {"no bus", "", absent, "会话总线不可用；系统总线不可用"},
        {"no service", bus.address, bus.address,
         "屏幕保护服务：服务不存在；桌面门户：服务不存在；login1：服务不存在"},
    };
    for (const auto& c : cases) {
        const BusEnvironment env(c.session, c.system);
        HoldKeeper keeper(system_hold_backend());
        const std::size_t before = log_text().size();
        for (int i = 0; i < 2; ++i) {
            const JoinedHold hold(keeper);
        }
        const std::string written = log_text().substr(before);
        const std::string line = "未能阻止系统睡眠（" + c.text + "），演出期间请关闭自动睡眠";
        const auto at = written.find(line);
        ASSERT_NE(at, std::string::npos) << c.name << ": " << written;
        EXPECT_EQ(written.rfind("未能阻止系统睡眠"), at) << c.name << ": one line";
        EXPECT_NE(written.rfind("WARNING", at), std::string::npos) << c.name;
    }
}

// Services that take a call and never answer hold the join up for the timeout only.
TEST(DbusHold, ServicesThatNeverAnswerCostOneTimeoutEach) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    StandIn services(bus.address, "screensaver,login1,portal", true);
    ASSERT_TRUE(services.ready());
    const BusEnvironment env(bus.address, bus.address);
    DbusHold hold(100);
    const HoldAnswer answer = hold.begin_hold();
    EXPECT_FALSE(answer.held);
    EXPECT_EQ(answer.what, "屏幕保护服务：无应答；login1：无应答");
    // The portal is not asked after a screen saver that is there but silent.
    EXPECT_EQ(services.lines().next(2),
              (std::vector<std::string>{"ScreenSaver.Inhibit Velanto|" + REASON,
                                        "Manager.Inhibit idle:sleep|Velanto|" + REASON + "|block"}));
}

TEST(DbusHold, AJoinedEngineHoldsTheScreenAndSleepUntilItLeaves) {
    // Before any child process: the race checker loses the main thread's locks once one has
    // started, and the server's start-up hands its state over under a lock.
    RoomServer server;
    server.add_room("ROOM1", {});
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    StandIn services(bus.address, "screensaver,login1");
    ASSERT_TRUE(services.ready());
    const BusEnvironment env(bus.address, bus.address);
    AgentEngine::Options o;
    o.server_url = server.http_url();
    o.room_code = "ROOM1";
    o.nickname = "agent-1";
    o.hold = std::make_shared<HoldKeeper>(system_hold_backend());
    {
        RunningEngine run(std::move(o));
        ASSERT_TRUE(run.events.wait_for_count("connected", 1));
        EXPECT_EQ(services.lines().next(2),
                  (std::vector<std::string>{"ScreenSaver.Inhibit Velanto|" + REASON + " -> 7",
                                            "Manager.Inhibit idle:sleep|Velanto|" + REASON + "|block"}));
        EXPECT_EQ(services.lines().next_line(200), "");
    }
    EXPECT_EQ(sorted(services.lines().next(2)),
              sorted({"login1 descriptor closed", "ScreenSaver.UnInhibit 7"}));
}

}  // namespace
