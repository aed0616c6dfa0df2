#pragma once
// A headless agent for the soak: the window's program as a child process in a home of its own,
// with the settings written first; what /proc says of its resources.

#include <QDir>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/json/json.h"
#include "support/forked_child.h"
#include "support/show_soak.h"

namespace velanto::fixture {

inline AgentResources resources_of(int pid) {
    AgentResources r;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream words(line);
        std::string key;
        words >> key;
        if (key == "VmRSS:") words >> r.rss_kib;
        if (key == "Threads:") words >> r.threads;
    }
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++r.fds;
    return r;
}

// A headless agent in a home of its own, its standard output to a file nobody has to drain.
class SoakAgentProcess {
  public:
    SoakAgentProcess(const std::string& room, const std::string& program,
                     const std::string& nickname, double compensation_ms,
                     const std::string& server_url)
        : nickname_(nickname) {
        const QString home = home_.path();
        QDir(home).mkpath(".config/Velanto");
        std::ofstream(QString(home + "/.config/Velanto/agent_config.json").toStdString()) << Json{
            {"server_preset", "自定义"},
            {"server_custom", server_url},
            {"room", room},
            {"nickname", nickname},
            {"compensation", compensation_ms}}.dump(2);
        ForkedChild::Options options;
        // No display: the press fails at once and the receipt says so; an answer all the same.
        options.env = {{"HOME", home.toStdString()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
        options.stdout_file = (home + "/events.jsonl").toStdString();
        options.stderr_file = (home + "/stderr.txt").toStdString();
        child_.emplace(program, std::vector<std::string>{"--headless"}, options);
    }
    const std::string& nickname() const { return nickname_; }
    bool running() { return child_->running(); }
    AgentResources resources() { return resources_of(child_->pid()); }
    std::filesystem::path log_dir() const {
        return home_.path().toStdString() + "/.config/Velanto/logs";
    }
    void stop() {
        child_->terminate();
        child_->wait_exit(10000);
    }

  private:
    QTemporaryDir home_;
    std::string nickname_;
    std::optional<ForkedChild> child_;
};

}  // namespace velanto::fixture
