#pragma once
// Where an installed program, its previous version and the leftovers of earlier installations
// and rollbacks are. The installers of the systems call these with their installation: the
// program file (Windows, Linux) or the application bundle (macOS).

#include <filesystem>
#include <optional>

namespace velanto {

// `path` with `suffix` after its full name: A.exe gives A.exe.old, A.app gives A.app.bad.
std::filesystem::path beside(std::filesystem::path path, const char* suffix);

// The running application bundle (…/X.app for …/X.app/Contents/MacOS/exe after resolving
// symbolic links) on macOS in the packaged application, else absent.
std::optional<std::filesystem::path> locate_bundle();

// `<installed>.old` when it exists, else absent.
std::optional<std::filesystem::path> previous_install_path(const std::filesystem::path& installed);

// Removes what an earlier installation or rollback left beside `installed`: `<installed><aside>`
// (`.rollback-tmp` beside a program file, `.bad` beside a bundle) and the staging directories
// `.<installed name>.new-*`. Failures are ignored.
void cleanup_leftovers(const std::filesystem::path& installed, const char* aside);

}  // namespace velanto
