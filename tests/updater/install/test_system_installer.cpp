// Where each system's installer finds the installation, its previous version and the leftovers
// of earlier installations, on real temporary trees with the platform identity overridden.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "agent/system/platform.h"
#include "agent/updater/install/install_paths.h"
#include "agent/updater/install/system_installer.h"

using namespace velanto;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent directories first, because an output stream opens no file in a
// directory that does not exist. An existing file is emptied and written again, so a tree can be
// laid out twice over itself.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The platform id, the running executable and the packaged flag are process-wide overrides.
// TearDown clears all three, also after a failed assertion, so no test sees the identity that
// another one set.
class SystemInstallers : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here keeps the test body from running, so nothing is written under a
        // root that was never created.
        ASSERT_TRUE(tmp_.isValid());
        root_ = fs::path(tmp_.path().toStdString());
    }

    void TearDown() override {
        override_platform_id(std::nullopt);
        override_running_executable(std::nullopt);
        override_packaged_app(std::nullopt);
    }

    QTemporaryDir tmp_;
    fs::path root_;
};

// One real bundle stands beside two near misses, and each case changes one condition of the
// lookup. The result must be the .app directory itself, not the executable or its Contents
// directory.
TEST_F(SystemInstallers, BundleIsFoundFromTheRealPathOfTheExecutable) {
    const fs::path bundle = root_ / "Apps" / "Velanto.app";
    const fs::path exe = bundle / "Contents" / "MacOS" / "velanto_agent";
    write_file(exe, "");
    // The same Contents/MacOS layout as the bundle, but under a directory whose name lacks the
    // .app suffix.
    write_file(root_ / "Apps" / "Plain" / "Contents" / "MacOS" / "velanto_agent", "");
    // Inside a real .app, but in Resources, so the suffix of an outer directory alone must not be
    // enough.
    write_file(bundle / "Contents" / "Resources" / "velanto_agent", "");
    fs::create_directories(root_ / "links");
    // No parent of the link is a bundle, so the case that starts from it succeeds only if the link
    // is resolved before the parents are examined.
    fs::create_symlink(exe, root_ / "links" / "velanto");

    struct Case {
        const char* name;
        const char* platform;
        bool packaged;
        fs::path exe;
        std::optional<fs::path> bundle;
    } cases[] = {
        {"packaged bundle", "darwin", true, exe, bundle},
        {"through a symbolic link", "darwin", true, root_ / "links" / "velanto", bundle},
        {"not packaged", "darwin", false, exe, std::nullopt},
        {"not macOS", "win32", true, exe, std::nullopt},
        {"directory without .app", "darwin", true, root_ / "Apps" / "Plain" / "Contents" / "MacOS" / "velanto_agent",
         std::nullopt},
        {"not in Contents/MacOS", "darwin", true, bundle / "Contents" / "Resources" / "velanto_agent", std::nullopt},
        {"missing executable", "darwin", true, bundle / "Contents" / "MacOS" / "gone", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        override_platform_id(c.platform);
        override_packaged_app(c.packaged);
        override_running_executable(c.exe);
        const auto found = locate_bundle();
        // A mismatch does not stop the loop, so the comparison below has to check both optionals
        // before it reads them.
        EXPECT_EQ(found.has_value(), c.bundle.has_value());
        if (found && c.bundle) {
            // The temporary directory may itself lie behind a symbolic link, as /var does on
            // macOS, so the expected path is made canonical. The found path is taken as it is and
            // must already be canonical.
            EXPECT_EQ(*found, fs::canonical(*c.bundle));
        }
    }
}

// The += on a copied path appends to the last name without a separator: Velanto.exe becomes
// Velanto.exe.old beside it, where / would give a child entry. For the bundle the previous version
// is a directory, Velanto.app.old.
TEST_F(SystemInstallers, PreviousVersionIsTheOldEntryBesideTheInstallation) {
    const fs::path exe = root_ / "win" / "Velanto.exe";
    write_file(exe, "");
    write_file(fs::path(exe) += ".old", "");
    const fs::path bundle = root_ / "mac" / "Velanto.app";
    write_file(bundle / "Contents" / "MacOS" / "velanto_agent", "");
    fs::create_directories(fs::path(bundle) += ".old");
    // A packaged program without an .old entry beside it: the path must not be reported merely
    // because it can be computed.
    const fs::path bare = root_ / "bare" / "Velanto.exe";
    write_file(bare, "");

    struct Case {
        const char* platform;
        bool packaged;
        fs::path exe;
        std::optional<fs::path> previous;
    } cases[] = {
        {"win32", true, exe, fs::path(exe) += ".old"},
        {"win32", false, exe, std::nullopt},
        {"win32", true, bare, std::nullopt},
        {"darwin", true, bundle / "Contents" / "MacOS" / "velanto_agent", fs::path(bundle) += ".old"},
        {"linux", true, exe, fs::path(exe) += ".old"},
        {"linux", false, exe, std::nullopt},
        {"freebsd", true, exe, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.exe.string());
        override_platform_id(c.platform);
        override_packaged_app(c.packaged);
        override_running_executable(c.exe);
        const auto previous = make_system_installer(c.platform)->previous_installation();
        // Fatal, because the comparison below reads the expected path on the strength of this
        // equality alone.
        ASSERT_EQ(previous.has_value(), c.previous.has_value());
        if (previous) {
            EXPECT_EQ(fs::weakly_canonical(*previous), fs::weakly_canonical(*c.previous));
        }
    }
}

// All three installations exist in every case, and every path is checked each time. Cleaning as
// win32 must therefore also leave the leftovers in the mac and lin trees alone.
TEST_F(SystemInstallers, LeftoversAreRemovedOnlyBesideThePackagedApplication) {
    const fs::path exe = root_ / "win" / "Velanto.exe";
    const fs::path bundle = root_ / "mac" / "Velanto.app";
    const fs::path mac_exe = bundle / "Contents" / "MacOS" / "velanto_agent";
    const fs::path lin_exe = root_ / "lin" / "velanto_agent";
    // Called again before each case, since the case before it may have removed some of these
    // entries.
    const auto lay_out = [&] {
        write_file(exe, "");
        // The .old entries appear in no case's list of removals: they are the previous version,
        // which a rollback needs.
        write_file(fs::path(exe) += ".old", "");
        write_file(fs::path(exe) += ".rollback-tmp", "");
        write_file(root_ / "win" / ".Velanto.exe.new-9" / "Velanto.exe", "");
        write_file(mac_exe, "");
        // The appended text holds separators, so this makes the directory Velanto.app.old with a
        // file Contents/x in it.
        write_file(fs::path(bundle) += ".old/Contents/x", "");
        write_file(fs::path(bundle) += ".bad/Contents/MacOS/velanto_agent", "");
        write_file(root_ / "mac" / ".Velanto.app.new-123" / "Contents" / "x", "");
        // Nothing follows "new-" here, and the entry still counts as a leftover. The two entries
        // after it stay: one bears another application's name, the other lacks the leading dot.
        write_file(root_ / "mac" / ".Velanto.app.new-" / "x", "");
        write_file(root_ / "mac" / ".Other.app.new-1" / "x", "");
        write_file(root_ / "mac" / "Velanto.app.new-7", "");
        write_file(lin_exe, "");
        write_file(fs::path(lin_exe) += ".old", "");
        write_file(fs::path(lin_exe) += ".rollback-tmp", "");
        write_file(root_ / "lin" / ".velanto_agent.new-42" / "velanto_agent", "");
        write_file(root_ / "lin" / ".other.new-1" / "x", "");
    };
    // A leftover directory is listed by its top entry only. A path has to be in this list to be
    // checked at all, even if a case names it as removed.
    const std::vector<fs::path> all = {
        exe, fs::path(exe) += ".old", fs::path(exe) += ".rollback-tmp", root_ / "win" / ".Velanto.exe.new-9", bundle, fs::path(bundle) += ".old",
        fs::path(bundle) += ".bad", root_ / "mac" / ".Velanto.app.new-123", root_ / "mac" / ".Velanto.app.new-",
        root_ / "mac" / ".Other.app.new-1", root_ / "mac" / "Velanto.app.new-7",
        lin_exe, fs::path(lin_exe) += ".old", fs::path(lin_exe) += ".rollback-tmp",
        root_ / "lin" / ".velanto_agent.new-42", root_ / "lin" / ".other.new-1"};

    struct Case {
        const char* platform;
        bool packaged;
        fs::path exe;
        std::vector<fs::path> removed;
    } cases[] = {
        {"win32", true, exe, {fs::path(exe) += ".rollback-tmp", root_ / "win" / ".Velanto.exe.new-9"}},
        {"win32", false, exe, {}},
        {"darwin", true, mac_exe,
         {fs::path(bundle) += ".bad", root_ / "mac" / ".Velanto.app.new-123", root_ / "mac" / ".Velanto.app.new-"}},
        {"darwin", false, mac_exe, {}},
        {"linux", true, lin_exe, {fs::path(lin_exe) += ".rollback-tmp", root_ / "lin" / ".velanto_agent.new-42"}},
        {"linux", false, lin_exe, {}},
        {"freebsd", true, lin_exe, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + (c.packaged ? " packaged" : " development"));
        lay_out();
        override_platform_id(c.platform);
        override_packaged_app(c.packaged);
        override_running_executable(c.exe);
        make_system_installer(c.platform)->clean_leftovers();
        for (const auto& path : all) {
            // The lookup compares paths by their spelling, so both lists have to build a path in
            // the same way.
            const bool removed = std::find(c.removed.begin(), c.removed.end(), path) != c.removed.end();
            EXPECT_EQ(fs::exists(path), !removed) << path;
        }
    }
}

}  // namespace
