/*
 * Checks and stages a new bundle beside the installed one, then leaves the swap to a shell script
 * that outlives this process. Control runs from the refusals that need no disk change, through
 * extraction, signature checks and self-test, to the pending state and the hand-over. Rollback
 * uses the same hand-over with a different script. The directory names link the steps: the staging
 * directory belongs to one process id, while `.old` and `.bad` are names that the scripts and the
 * later cleanup share.
 */
#include "agent/updater/install/macos_install.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QString>

#include <exception>
#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "agent/text/exception_text.h"
#include "agent/updater/install/install_paths.h"
#include "agent/updater/install/macos_scripts.h"
#include "agent/updater/process/process_end.h"
#include "agent/updater/signature/codesign.h"
#include "agent/updater/unpack/extract.h"
#include "agent/updater/unpack/staged_file.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace fs = std::filesystem;

namespace {

std::int64_t this_process_id() { return QCoreApplication::applicationPid(); }

// Starts `/bin/sh -c script` in its own session, output discarded, and ends the process.
void hand_over_script(const std::string& script, const ScriptHandOver& hand_over,
                      LogLevel level, const char* line) {
    // The script travels as an argument of `sh -c`, so no script file has to be written or
    // removed.
    ChildSpec request;
    request.argv = {"/bin/sh", "-c", script};
    request.output = ChildOutput::Discard;
    request.detached = true;
    // If the start throws, the exit below is not reached, and the caller can still undo its work
    // and report the error.
    if (hand_over.start) {
        hand_over.start(request);
    } else {
        start_child(request);
    }
    // Logged before the exit step because the default one ends the process.
    log(level, line);
    if (hand_over.exit) {
        hand_over.exit();
    } else {
        end_process();  // the staging directory stays for the script
    }
}

// A directory that does not exist also counts as not writable, so the installation is refused.
bool default_dir_writable(const fs::path& dir) {
    return QFileInfo(QString::fromStdString(path_text(dir))).isWritable();
}

}  // namespace

void replace_macos(const fs::path& bundle, const fs::path& staged_app,
                   const ScriptHandOver& hand_over) {
    // The script deletes the parent directory of `staged_app`, so the staged bundle must lie
    // directly in the staging directory and never beside other data.
    const std::string script = detail::sh_swap_script(bundle, staged_app, staged_app.parent_path(),
                                                      hand_over.pid.value_or(this_process_id()));
    hand_over_script(script, hand_over, LogLevel::INFO,
                     "已派发替换脚本，等待主进程退出后完成替换并重启");
}

void rollback_macos(const fs::path& bundle, const ScriptHandOver& hand_over) {
    std::error_code ec;
    // Checked while an error can still reach the caller, because the script moves the current
    // bundle away before it touches `.old`. A lookup that fails counts as no previous version.
    if (!fs::exists(beside(bundle, ".old"), ec)) throw UpdateError("没有可回退的上一版本");
    const std::string script =
        detail::sh_rollback_script(bundle, hand_over.pid.value_or(this_process_id()));
    hand_over_script(script, hand_over, LogLevel::WARNING,
                     "已派发回退脚本，等待主进程退出后完成回退并重启");
}

void apply_macos(const RestartSteps& steps, const fs::path& package, const std::string& version,
                 const std::string& sha256, const std::optional<std::string>& manifest_authority,
                 const MacInstallSeams& seams) {
    const auto bundle = locate_bundle();
    if (!bundle) throw UpdateError("未找到 .app 应用位置，请手动下载安装新版本");
    const fs::path dir = bundle->parent_path();
    const bool writable = seams.dir_writable ? seams.dir_writable(dir) : default_dir_writable(dir);
    if (!writable) throw UpdateError("应用所在目录不可写，请手动下载安装新版本");

    // The script uses these paths again after the checks below, and in a directory open to others
    // an entry could be exchanged in between.
    detail::refuse_shared_dir(dir);

    // For a bundle `Foo.app` and process id 4242 this gives `.Foo.app.new-4242` in the bundle's
    // own directory, so the script can move the result into place by a rename.
    const fs::path staging =
        dir / ("." + bundle->filename().string() + ".new-" + std::to_string(this_process_id()));
    std::error_code ec;
    // Clears a directory of the same name, for example from an earlier attempt by this process, so
    // that old files do not mix with the new bundle.
    fs::remove_all(staging, ec);
    try {
        detail::make_private_dir(staging);
        const fs::path staged_app = extract_update(package, staging, sha256);
        // Only the packaged application has a bundle here (locate_bundle).
        check_codesign_compat(*bundle, staged_app, manifest_authority, running_as_packaged_app());
        // The signature and the publisher are checked before the self-test, because the self-test
        // runs code from the staged bundle.
        verify_codesign(staged_app);
        verify_publisher(staged_app, seams.team_id.value_or(publisher_team_id()));

        // The executable keeps the running one's name: the new bundle must start the same way.
        const fs::path program =
            staged_app / "Contents" / "MacOS" / fs::canonical(running_executable()).filename();
        // A missing file and a failed lookup both give false here, so either one stops the
        // installation before anything is run.
        if (!fs::is_regular_file(program, ec)) throw UpdateError("更新包内未找到可执行文件");

        // Nothing is written to the state or the installation before this has passed.
        const SelftestResult selftest = seams.selftest ? seams.selftest(program, SELFTEST_TIMEOUT_MAC_S)
                                                       : run_selftest(program, SELFTEST_TIMEOUT_MAC_S);
        if (!selftest.passed)
            throw UpdateError("更新包预检未通过：" + selftest.explanation + "；已保留现有版本");

        steps.prepare_restart(version);
        try {
            replace_macos(*bundle, staged_app, seams.hand_over);
        } catch (...) {
            // The text goes into the new message, and throw_with_nested also keeps the original
            // exception for a caller that unwraps it. The pending state is withdrawn first, so no
            // later start takes this version for a swap under way.
            const std::string error = exception_text(std::current_exception());
            steps.discard_pending_state(version);
            std::throw_with_nested(UpdateError("替换应用失败：" + error));
        }
    } catch (...) {
        // A failed removal is ignored through `ec`, so the caller sees the error that stopped the
        // installation and not one from the cleanup.
        fs::remove_all(staging, ec);
        throw;
    }
}

MacInstaller::MacInstaller(MacInstallSeams seams) : seams_(std::move(seams)) {}

void MacInstaller::install(const RestartSteps& steps, const InstallRequest& request) {
    apply_macos(steps, request.package, request.version, request.sha256, request.codesign_authority,
                seams_);
}

void MacInstaller::roll_back() {
    const auto bundle = locate_bundle();
    if (!bundle) throw UpdateError("未找到 .app 应用位置，无法回退");
    rollback_macos(*bundle, seams_.hand_over);
}

std::optional<fs::path> MacInstaller::previous_installation() const {
    const auto bundle = locate_bundle();
    // Having no bundle is an ordinary answer here, whereas roll_back treats it as an error.
    if (!bundle) return std::nullopt;
    return previous_install_path(*bundle);
}

void MacInstaller::clean_leftovers() {
    // `.bad` is the name under which the rollback script sets the replaced bundle aside; it can
    // remain if that script ends before its last step.
    if (const auto bundle = locate_bundle()) cleanup_leftovers(*bundle, ".bad");
}

}  // namespace velanto
