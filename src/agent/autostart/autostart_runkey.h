#pragma once
// The Windows entry: a value under HKEY_CURRENT_USER's Run key, which Explorer starts at log-in.
// The registry calls sit behind a table (the real one in autostart_windows.cpp) so that the
// logic runs on any system.

#include <functional>
#include <optional>
#include <string>

#include "agent/autostart/autostart.h"

namespace velanto {

inline constexpr char RUN_KEY_PATH[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr char RUN_VALUE_NAME[] = "Velanto agent";

// The Run key's calls, each with UTF-8 text; each gives the system's reason of a failure, empty
// on success.
struct RunKeyCalls {
    // Creates the key when missing and sets the value `name` to `data` (a string value).
    std::function<std::string(const std::string& name, const std::string& data)> set_value;
    // Deletes the value `name`; a missing key or value is no failure.
    std::function<std::string(const std::string& name)> delete_value;
};

// The registry's calls (autostart_windows.cpp; Windows only).
RunKeyCalls system_run_key_calls();

// The value that starts `program` with no arguments: the path in double quotes, so that a path
// with blanks is one program; absent for a path that cannot be quoted so.
std::optional<std::string> run_key_command(const std::string& program);

class RunKeyAutostart : public Autostart {
public:
    explicit RunKeyAutostart(RunKeyCalls calls) : calls_(std::move(calls)) {}
    std::string enable(const std::filesystem::path& program) override;
    std::string disable() override;
    std::string where() const override;

private:
    RunKeyCalls calls_;
};

}  // namespace velanto
