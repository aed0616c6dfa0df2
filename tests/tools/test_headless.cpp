// velanto_agent --headless: the window's settings file, the saved room joined, each event a JSON
// line, presses as the window makes them, and an orderly leave on SIGTERM.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/json/json.h"
#include "agent/protocol.h"
#include "roomserver/roomserver.h"
#include "support/forked_child.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;

// The build names the agent's program; a build without the window has none to run.
#ifndef VELANTO_AGENT
#define VELANTO_AGENT ""
#endif
#define SKIP_WITHOUT_AGENT() \
    if (!*VELANTO_AGENT) GTEST_SKIP() << "the agent's program is not built"

namespace {

// Writes the window's settings file into the child's home before it starts.
void write_settings(const QString& home, const Json& settings) {
    QDir(home).mkpath(".config/Velanto");
    std::ofstream(QString(home + "/.config/Velanto/agent_config.json").toStdString()) << settings.dump(2);
}

std::string read_text(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

// The agent in a home of our own making, with the settings written first. A plain fork and exec:
// the race checker cannot follow the memory-sharing start of QProcess.
class HeadlessAgent {
public:
    explicit HeadlessAgent(const Json& settings, const std::vector<std::string>& args = {}) {
        write_settings(home_.path(), settings);
        std::vector<std::string> all{"--headless"};
        all.insert(all.end(), args.begin(), args.end());
        ForkedChild::Options options;
        options.env = {{"HOME", home_.path().toStdString()}};
        options.stderr_file = (home_.path() + "/stderr.txt").toStdString();
        child_.emplace(VELANTO_AGENT, all, options);
    }
    bool started() const { return child_->started(); }
    // Waits until `n` lines of standard output contain `part`; returns the n-th, or "" on time-out.
    std::string wait_count(const std::string& part, std::size_t n = 1, int timeout_ms = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        std::size_t seen = 0;
        for (const auto& line : lines_)
            if (line.find(part) != std::string::npos && ++seen == n) return line;
        while (std::chrono::steady_clock::now() < end) {
            const auto line = child_->read_line(100);
            if (!line) continue;
            lines_.push_back(*line);
            if (line->find(part) != std::string::npos && ++seen == n) return *line;
        }
        return {};
    }
    // Its exit status within 10 s, the rest of its output read; -1 when it did not end.
    int wait_exit() {
        while (const auto line = child_->read_line(200)) lines_.push_back(*line);
        return child_->wait_exit(10000) ? child_->exit_code() : -1;
    }
    void terminate() { child_->terminate(); }
    const std::vector<std::string>& lines() const { return lines_; }
    std::string standard_error() const { return read_text(home_.path() + "/stderr.txt"); }
    std::string all_output() const {
        std::string all;
        for (const auto& line : lines_) all += line + "\n";
        return all + standard_error();
    }
    std::string log() const { return read_text(home_.path() + "/.config/Velanto/logs/agent.log"); }

private:
    QTemporaryDir home_;
    std::optional<ForkedChild> child_;
    std::vector<std::string> lines_;
};

TEST(Headless, JoinsTheSavedRoomFiresAsTheWindowDoesAndLeavesOnSigterm) {
    SKIP_WITHOUT_AGENT();
    RoomServer server;
    server.add_room("AB12CD", {});
    HeadlessAgent agent({{"server_preset", "自定义"},
                         {"server_custom", server.http_url()},
                         {"room", "ab12cd"},
                         {"nickname", "无人值守"},
                         {"compensation", 15}});
    ASSERT_TRUE(agent.started());
    ASSERT_NE(agent.wait_count("\"clock_sample\"", DENSE_SYNC_SAMPLES), "") << agent.all_output();
    EXPECT_NE(agent.standard_error().find("加入房间 AB12CD ..."), std::string::npos) << agent.all_output();

    const auto sent = server.command_all(CMD_PLAY, 300);
    const std::string fired = agent.wait_count("\"command_fired\"");
    ASSERT_NE(fired, "") << agent.all_output();
    ASSERT_TRUE(server.wait_for_count(CMD_RECEIPT, 1));
    const Json receipt = server.received_of(CMD_RECEIPT)[0].msg;
    EXPECT_EQ(receipt["command_id"], sent.id);
    // No display here: the window's key sender cannot press, and the receipt says so.
    EXPECT_EQ(receipt["status"], "error");
    EXPECT_NE(receipt["detail"].get<std::string>().find("DISPLAY"), std::string::npos) << receipt.dump();
    const Json joined = server.received_of(AGENT_JOIN)[0].msg;
    EXPECT_EQ(joined["nickname"], "无人值守");

    agent.terminate();
    EXPECT_EQ(agent.wait_exit(), 0) << agent.all_output();
    ASSERT_TRUE(server.wait_until([](auto&, const std::vector<ServerEvent>& events) {
        return !events.empty() && events.back().what == "close";
    }));
    EXPECT_EQ(Json::parse(agent.lines().back())["event"], "disconnected") << agent.all_output();
    for (const auto& line : agent.lines()) EXPECT_TRUE(Json::parse(line, nullptr, false).is_object()) << line;
    // The window's log file holds the run, with the scheduled command's compensation.
    const std::string log = agent.log();
    EXPECT_NE(log.find("补偿=15"), std::string::npos) << log;
    EXPECT_NE(log.find("无窗口模式：已离开房间，退出"), std::string::npos) << log;
}

TEST(Headless, RefusesSettingsThatNameNoRoomAsTheWindowWouldAndABadCommandLine) {
    SKIP_WITHOUT_AGENT();
    struct Case {
        Json settings;
        std::vector<std::string> args;
        int status;
        std::string said;
    };
    const Case cases[] = {
        {{{"server_preset", "自定义"}, {"server_custom", "http://127.0.0.1:9"}}, {}, 1, "请填写房间码和昵称"},
        {{{"server_preset", "自定义"}, {"room", "AB12CD"}, {"nickname", "N"}}, {}, 1, "请输入自定义服务器地址"},
        {{{"server_preset", "自定义"}, {"server_custom", "http://127.0.0.1:9"}, {"room", "AB12C"}, {"nickname", "N"}},
         {}, 1, "房间码必须是 6 位"},
        {Json::object(), {"--password-file", "/nonexistent/password"}, 1, "/nonexistent/password"},
        {Json::object(), {"--room", "AB12CD"}, 2, "unknown option --room"},
    };
    for (const auto& c : cases) {
        HeadlessAgent agent(c.settings, c.args);
        ASSERT_TRUE(agent.started());
        EXPECT_EQ(agent.wait_exit(), c.status) << c.said;
        EXPECT_NE(agent.standard_error().find(c.said), std::string::npos) << agent.all_output();
        EXPECT_TRUE(agent.lines().empty()) << agent.all_output();
    }
}

}  // namespace
