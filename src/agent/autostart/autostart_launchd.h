#pragma once
// The macOS entry: a LaunchAgent in ~/Library/LaunchAgents, which launchd loads at the next log-in
// and runs once in the user's graphical session.

#include <filesystem>
#include <optional>
#include <string>

#include "agent/autostart/autostart.h"

namespace velanto {

// The bundle's identifier, which names the agent's job and its file.
inline constexpr char LAUNCH_AGENT_LABEL[] = "com.velanto.agent";

// The property list that starts `program` (UTF-8) at log-in; absent for a path with a control
// character, which XML cannot carry.
std::optional<std::string> launch_agent_plist(const std::string& program);

class LaunchAgentAutostart : public Autostart {
public:
    // `dir`: ~/Library/LaunchAgents.
    explicit LaunchAgentAutostart(const std::filesystem::path& dir);
    std::string enable(const std::filesystem::path& program) override;
    std::string disable() override;
    std::string where() const override;

private:
    std::filesystem::path file_;
};

}  // namespace velanto
