#pragma once
// The entry that starts the program when the user's session starts (logging in): written while
// the setting is on, removed when it goes off. Only the window's program is started this way.

#include <filesystem>
#include <memory>
#include <string>

namespace velanto {

class Autostart {
public:
    virtual ~Autostart() = default;
    // Writes the entry so that it starts `program`, replacing one that names another path (an
    // update may have moved the program). The reason of a failure, empty on success.
    virtual std::string enable(const std::filesystem::path& program) = 0;
    // Removes the entry; there being none is no failure. The reason of a failure, empty on success.
    virtual std::string disable() = 0;
    // Where the entry is kept, as the log names it.
    virtual std::string where() const = 0;
};

// This system's entry (autostart_<system>.cpp): the Run key on Windows, a LaunchAgent on macOS,
// an XDG autostart file elsewhere. The thread that uses it made it.
std::unique_ptr<Autostart> make_autostart();

}  // namespace velanto
