#pragma once
// One small file the program owns in a folder of the system's (an autostart entry): written
// whole through a temporary file beside it, so a crash leaves the old entry or the new one.

#include <filesystem>
#include <string>
#include <string_view>

namespace velanto {

// Creates the folder when missing and puts `bytes` into `path`. The reason of a failure, empty
// on success.
std::string write_entry_file(const std::filesystem::path& path, std::string_view bytes);

// Removes `path`; a missing file is no failure. The reason of a failure, empty on success.
std::string remove_entry_file(const std::filesystem::path& path);

}  // namespace velanto
