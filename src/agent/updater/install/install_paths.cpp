// Where the installed program, its previous version and the leftovers of earlier installations
// and rollbacks are. Only the packaged application has an installation.
#include <string>
#include <system_error>
#include <vector>

#include "agent/system/platform.h"
#include "agent/updater/state/state.h"

namespace velanto {

namespace fs = std::filesystem;

namespace {

// Staging directories of earlier installations beside `installed`: ".<its name>.new-<pid>".
void remove_staging_dirs(const fs::path& installed) {
    const std::string staging = "." + installed.filename().string() + ".new-";
    std::error_code ec;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(installed.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(staging)) found.push_back(it->path());
    for (const auto& path : found) fs::remove_all(path, ec);
}

}  // namespace

fs::path beside(fs::path path, const char* suffix) {
    path += suffix;
    return path;
}

std::optional<fs::path> locate_bundle() {
    if (platform_id() != "darwin" || !running_as_packaged_app()) return std::nullopt;
    std::error_code ec;
    const fs::path exe = fs::canonical(running_executable(), ec);
    if (ec) return std::nullopt;
    const fs::path macos = exe.parent_path();
    const fs::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") return std::nullopt;
    const fs::path bundle = contents.parent_path();
    const std::string name = bundle.filename().string();
    if (!name.ends_with(".app")) return std::nullopt;
    return bundle;
}

std::optional<fs::path> previous_install_path() {
    std::optional<fs::path> candidate;
    const std::string platform = platform_id();
    if ((platform == "win32" || platform == "linux") && running_as_packaged_app()) {
        candidate = beside(running_executable(), ".old");
    } else if (platform == "darwin") {
        if (const auto bundle = locate_bundle()) candidate = beside(*bundle, ".old");
    }
    std::error_code ec;
    if (!candidate || !fs::exists(*candidate, ec)) return std::nullopt;
    return candidate;
}

void cleanup_leftovers() {
    if (!running_as_packaged_app()) return;
    const std::string platform = platform_id();
    std::error_code ec;
    if (platform == "win32" || platform == "linux") {
        const fs::path exe = running_executable();
        fs::remove(beside(exe, ".rollback-tmp"), ec);
        remove_staging_dirs(exe);
        return;
    }
    if (platform != "darwin") return;
    const auto bundle = locate_bundle();
    if (!bundle) return;
    fs::remove_all(beside(*bundle, ".bad"), ec);
    remove_staging_dirs(*bundle);
}

}  // namespace velanto
