// Installing and rolling back on Windows' own file system: the running program renamed aside,
// the package moved into its place, the successor started detached in the program's directory
// with the cleaned environment and no inherited handles, and the undo when a file is held.
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "agent/updater/install/windows_install.h"
#include "agent/updater/process/child_process.h"
#include "agent/updater/process/selftest.h"
#include "agent/updater/update_error.h"
#include "wine_files.h"
#include "wintest.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

using namespace velanto;
using namespace wintest;
namespace fs = std::filesystem;

namespace {

// A copy of the probe program with `tail` appended, so that two versions differ in size.
std::uintmax_t make_version(const fs::path& to, const std::string& tail) {
    fs::create_directories(to.parent_path());
    fs::copy_file(probe_program(), to, fs::copy_options::overwrite_existing);
    std::ofstream(to, std::ios::binary | std::ios::app) << tail;
    return fs::file_size(to);
}

// Not path::string(): that goes through the ANSI code page and loses the Chinese.
fs::path with_suffix(fs::path path, const char* suffix) { return path += suffix; }

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// An installation directory with the running version A and the package B.
struct Installation {
    fs::path dir;
    fs::path exe;
    fs::path package;
    std::uintmax_t a = 0, b = 0;

    // Its own directory each: a program still running from one cannot be deleted.
    explicit Installation(const std::string& name)
        : dir(fs::temp_directory_path() / fs::path(u8"velanto 安装") / name) {
        exe = dir / "Velanto.exe";
        package = dir / "updates" / "Velanto-2.0.exe";
        fs::remove_all(dir);
        a = make_version(exe, "version A");
        b = make_version(package, "version B, a little longer");
    }
    ~Installation() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Starts the successor for real, telling it where to write its report; ends nothing.
    HandOver reporting_to(const fs::path& report, bool& ended) const {
        HandOver hand;
        hand.start = [report](std::vector<std::string> argv) {
            argv.push_back("report");
            argv.push_back(utf8(report));
            popen_detached(argv);
        };
        hand.exit = [&ended] { ended = true; };
        return hand;
    }
};

std::string line_of(const std::string& report, const std::string& key) {
    const std::string text = "\n" + report;
    const std::size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "(missing)";
    const std::size_t start = at + key.size() + 2;
    return text.substr(start, text.find('\n', start) - start);
}

// Held open without FILE_SHARE_DELETE: Windows refuses to rename or delete it meanwhile.
struct Held {
    HANDLE handle;
    explicit Held(const fs::path& path)
        : handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)) {}
    ~Held() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    }
};

}  // namespace

WINTEST(the_running_program_is_replaced_then_rolled_back_and_each_successor_starts_detached) {
    Installation site("swap");
    // The running version holds its file as a running program does; Windows still lets it move.
    ChildSpec running;
    running.argv = {utf8(site.exe), "sleep"};
    running.detached = true;
    start_child(running);
    Sleep(300);

    // What the successor must not receive: a launcher's private variable, an inheritable handle.
    SetEnvironmentVariableW(L"VELANTO_LAUNCHER_ARCHIVE_FILE", L"C:\\stale.pkg");
    SetEnvironmentVariableW(L"VELANTO_PROBE_VALUE", L"传下去");
    const fs::path marker = site.dir / "inherited.txt";
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE handle = CreateFileW(marker.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0, nullptr);
    CHECK(handle != INVALID_HANDLE_VALUE);
    SetEnvironmentVariableW(L"VELANTO_PROBE_HANDLE",
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(handle)).c_str());

    const fs::path installed_report = site.dir / "installed.txt";
    bool ended = false;
    replace_windows(site.exe, site.package, site.reporting_to(installed_report, ended));
    CHECK(ended);
    CHECK_EQ(size_or_zero(site.exe), site.b);
    CHECK_EQ(size_or_zero(with_suffix(site.exe, ".old")), site.a);
    CHECK(!fs::exists(site.package));
    const std::string installed = read_when_there(installed_report, 10000);
    CHECK_STR(line_of(installed, "cwd"), utf8(site.dir));
    CHECK_STR(line_of(installed, "self"), utf8(site.exe));
    CHECK_STR(line_of(installed, "size"), std::to_string(site.b));
    CHECK_STR(line_of(installed, "console"), "no");
    CHECK_STR(line_of(installed, "value"), "传下去");
    CHECK_STR(line_of(installed, "launcher"), "(none)");

    const fs::path rolled_back_report = site.dir / "rolled-back.txt";
    ended = false;
    rollback_windows(site.exe, site.reporting_to(rolled_back_report, ended));
    CHECK(ended);
    CHECK_EQ(size_or_zero(site.exe), site.a);
    CHECK_EQ(size_or_zero(with_suffix(site.exe, ".rollback-tmp")), site.b);
    CHECK(!fs::exists(with_suffix(site.exe, ".old")));
    CHECK_STR(line_of(read_when_there(rolled_back_report, 10000), "size"), std::to_string(site.a));

    bool refused = false;
    try {
        rollback_windows(site.exe, site.reporting_to(rolled_back_report, ended));
    } catch (const UpdateError& e) {
        refused = std::string(e.what()) == "没有可回退的上一版本";
    }
    CHECK(refused);

    CloseHandle(handle);
    CHECK_EQ(size_or_zero(marker), 0);
    SetEnvironmentVariableW(L"VELANTO_LAUNCHER_ARCHIVE_FILE", nullptr);
    SetEnvironmentVariableW(L"VELANTO_PROBE_HANDLE", nullptr);
}

WINTEST(a_file_held_by_another_program_stops_the_install_and_leaves_the_installation_as_it_was) {
    struct Case {
        const char* held;
        bool old_version_present;
    };
    for (const Case& c : {Case{"old", true}, Case{"package", false}}) {
        Installation site(std::string("held-") + c.held);
        const fs::path old = with_suffix(site.exe, ".old");
        if (c.old_version_present) make_version(old, "version 0");
        const std::uintmax_t old_size = size_or_zero(old);
        Held holder(std::string(c.held) == "old" ? old : site.package);
        CHECK(holder.handle != INVALID_HANDLE_VALUE);

        bool started = false, ended = false;
        HandOver hand;
        hand.start = [&started](const std::vector<std::string>&) { started = true; };
        hand.exit = [&ended] { ended = true; };
        bool thrown = false;
        try {
            replace_windows(site.exe, site.package, hand);
        } catch (const std::exception& e) {
            thrown = true;
            std::printf("  %s held: %s\n", c.held, e.what());
        }
        CHECK(thrown);
        CHECK(!started && !ended);
        CHECK_EQ(size_or_zero(site.exe), site.a);
        CHECK_EQ(size_or_zero(site.package), site.b);
        CHECK_EQ(size_or_zero(old), old_size);
    }
}

WINTEST(a_package_on_another_volume_is_moved_into_place) {
    // Wine's Z: drive is the Unix root; /dev/shm is another file system than the prefix's C:.
    const fs::path other_volume = L"Z:\\dev\\shm";
    if (!fs::is_directory(other_volume)) {
        std::printf("  no second volume (Z:\\dev\\shm): case not run\n");
        return;
    }
    Installation site("cross-volume");
    const fs::path package = other_volume / "velanto-wine-package.exe";
    fs::copy_file(site.package, package, fs::copy_options::overwrite_existing);

    // The system's operations, watched: says which way the package crossed.
    InstallFileOps watched = system_file_ops();
    bool copied = false;
    watched.copy = [&copied, copy = watched.copy](const fs::path& from, const fs::path& to) {
        copied = true;
        copy(from, to);
    };
    override_install_file_ops(watched);
    bool ended = false;
    HandOver hand;
    hand.start = [](const std::vector<std::string>&) {};
    hand.exit = [&ended] { ended = true; };
    try {
        replace_windows(site.exe, package, hand);
    } catch (const std::exception& e) {
        wintest::fail(__FILE__, __LINE__, std::string("replace_windows: ") + e.what());
    }
    override_install_file_ops(std::nullopt);
    std::printf("  the package crossed by %s\n", copied ? "copy and delete" : "one rename");
    CHECK(ended);
    CHECK_EQ(size_or_zero(site.exe), site.b);
    CHECK_EQ(size_or_zero(with_suffix(site.exe, ".old")), site.a);
    CHECK(!fs::exists(package));
    std::error_code ec;
    fs::remove(package, ec);
}
