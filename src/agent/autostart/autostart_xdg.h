#pragma once
// The XDG autostart entry (Linux and other free desktops): a desktop entry file in
// $XDG_CONFIG_HOME/autostart that the session starts at log-in.

#include <filesystem>
#include <optional>
#include <string>

#include "agent/autostart/autostart.h"

namespace velanto {

inline constexpr char XDG_AUTOSTART_FILE[] = "velanto-agent.desktop";

// $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that is unset or not absolute.
std::filesystem::path xdg_autostart_dir(const std::string& config_home, const std::filesystem::path& home);

// The Exec value that starts `program` (UTF-8) with no arguments: quoted, with the desktop entry's
// escapes; absent for a path with a control character other than a tab, which an entry cannot
// carry.
std::optional<std::string> desktop_exec(const std::string& program);

class XdgAutostart : public Autostart {
public:
    explicit XdgAutostart(std::filesystem::path dir) : file_(std::move(dir) / XDG_AUTOSTART_FILE) {}
    std::string enable(const std::filesystem::path& program) override;
    std::string disable() override;
    std::string where() const override;

private:
    std::filesystem::path file_;
};

}  // namespace velanto
