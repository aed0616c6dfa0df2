#pragma once
// Installing a macOS update and rolling it back. A running bundle is not replaced from inside:
// the package is unpacked into a hidden staging directory beside the bundle, checked (signing
// identity, signature, executable, self-test), and a detached /bin/sh script swaps the
// directories once this process has ended, then opens the result.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/updater/install/system_installer.h"
#include "agent/updater/process/child_process.h"
#include "agent/updater/process/selftest.h"

namespace velanto {

// Seconds that the self-test of a staged program may take.
inline constexpr int SELFTEST_TIMEOUT_MAC_S = 45;

// The hand-over of a script; tests replace the parts that would end or outlive them.
struct ScriptHandOver {
    // Starts the script's shell; default start_child.
    std::function<void(const ChildSpec&)> start;
    // Ends this process after the start; default end_process. A replacement may return.
    std::function<void()> exit;
    // The process whose end the script waits for; default this one.
    std::optional<std::int64_t> pid;
};

// Hands the swap of `bundle` for `staged_app` (the staging directory being the directory that
// holds it) to a detached /bin/sh and ends the process. Throws when the shell cannot be started.
// "update-apply" thread.
void replace_macos(const std::filesystem::path& bundle, const std::filesystem::path& staged_app,
                   const ScriptHandOver& hand_over = {});

// Hands the return of `<bundle>.old` to a detached /bin/sh and ends the process. Throws
// UpdateError "没有可回退的上一版本" when there is no `<bundle>.old`. "update-rollback" thread,
// or the main thread from the start-up health gate.
void rollback_macos(const std::filesystem::path& bundle, const ScriptHandOver& hand_over = {});

// What the macOS installation asks of the system; tests replace each part.
struct MacInstallSeams {
    // The program's --selftest within timeout_s; default run_selftest.
    std::function<SelftestResult(const std::filesystem::path& program, int timeout_s)> selftest;
    // Whether this process may create entries in `dir`; default: the system's access check
    // (root passes it, so tests replace it).
    std::function<bool(const std::filesystem::path& dir)> dir_writable;
    // The publisher's team the staged bundle must be signed by; default publisher_team_id().
    std::optional<std::string> team_id;
    ScriptHandOver hand_over;
};

// The macOS installation: unpacks the package (which must still have the manifest's digest
// `sha256`) and checks the bundle, writes the pending state through
// `steps` and hands over to the swap script. Does not return on success; throws UpdateError on
// every expected failure (the archive reader's own failure as std::runtime_error), leaving the
// installation untouched and no staging directory. "update-apply" thread.
void apply_macos(const RestartSteps& steps, const std::filesystem::path& package,
                 const std::string& version, const std::string& sha256,
                 const std::optional<std::string>& manifest_authority,
                 const MacInstallSeams& seams = {});

// The macOS installer: apply_macos, and rollback_macos of the bundle found by locate_bundle.
class MacInstaller final : public SystemInstaller {
public:
    explicit MacInstaller(MacInstallSeams seams = {});
    void install(const RestartSteps& steps, const InstallRequest& request) override;
    // Refuses without a bundle ("未找到 .app 应用位置，无法回退").
    void roll_back() override;
    std::optional<std::filesystem::path> previous_installation() const override;
    void clean_leftovers() override;

private:
    MacInstallSeams seams_;
};

}  // namespace velanto
