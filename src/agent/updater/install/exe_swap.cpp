/*
 * Swaps one executable for another by renaming, starts the result and ends the process.
 * install_executable wraps replace_executable in the pending state, while rollback_executable
 * brings the kept earlier file back. Each swap takes its file operations once at the start, so
 * undoing uses the same set as doing. An undo step that fails is only logged, and the failure that
 * made it necessary is the one rethrown.
 */
#include "agent/updater/install/exe_swap.h"

#include <exception>
#include <mutex>
#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/log/logsetup.h"
#include "agent/system/platform.h"
#include "agent/text/exception_text.h"
#include "agent/updater/install/install_paths.h"
#include "agent/updater/process/process_end.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace fs = std::filesystem;

namespace {

// Guards ops_override. file_ops hands out a copy, so the lock is not held while files are moved.
std::mutex ops_mutex;
std::optional<InstallFileOps> ops_override;

InstallFileOps file_ops() {
    std::lock_guard lock(ops_mutex);
    return ops_override ? *ops_override : system_file_ops();
}

// Looks at the entry itself, not at what a link points to: a dangling symbolic link counts as
// present and still occupies the name.
bool present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

// A rename, or across volumes a copy followed by deleting the source. All or nothing: a copy
// whose source cannot be deleted afterwards is taken back.
void move_file(const InstallFileOps& ops, const fs::path& from, const fs::path& to) {
    try {
        ops.rename(from, to);
        return;
    } catch (const std::system_error& e) {
        // Only a move between volumes can be helped by copying; any other error goes to the caller
        // with the source where it was.
        if (e.code() != std::errc::cross_device_link) throw;
    }
    try {
        ops.copy(from, to);
        ops.remove(from);
    } catch (...) {
        // The target must name nothing before the move, since this deletes whatever lies there.
        // With an error_code a failed deletion does not throw, so the rethrow passes on the
        // original failure.
        std::error_code ec;
        fs::remove(to, ec);
        throw;
    }
}

std::string name_of(const fs::path& path) {
    return path_text(path.filename());
}

void start_successor(const HandOver& hand, const fs::path& exe) {
    hand.start({path_text(exe)});
}

void leave(const HandOver& hand) {
    // Relies on end_process not returning: calling the empty function below would throw
    // std::bad_function_call.
    if (!hand.exit) end_process();
    hand.exit();
}

}  // namespace

InstallFileOps system_file_ops() {
    InstallFileOps ops;
    ops.rename = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
    ops.remove = [](const fs::path& path) { fs::remove(path); };
    ops.copy = [](const fs::path& from, const fs::path& to) {
        fs::copy_file(from, to, fs::copy_options::none);
        // Set after the content, because writing the file gives it a new modification time.
        fs::last_write_time(to, fs::last_write_time(from));
        fs::permissions(to, fs::status(from).permissions(), fs::perm_options::replace);
    };
    return ops;
}

void override_install_file_ops(std::optional<InstallFileOps> ops) {
    std::lock_guard lock(ops_mutex);
    ops_override = std::move(ops);
}

void replace_executable(const fs::path& exe, const fs::path& new_exe, const HandOver& hand) {
    const InstallFileOps ops = file_ops();
    const fs::path old = beside(exe, ".old");
    if (present(old)) ops.remove(old);
    // Replacing nothing: a file that appeared under .old since is not overwritten.
    if (present(old))
        throw fs::filesystem_error("cannot rename", exe, old,
                                   std::make_error_code(std::errc::file_exists));
    // From here until the move below succeeds, no file bears the program's name, so a failure has
    // to bring the old one back.
    ops.rename(exe, old);
    try {
        move_file(ops, new_exe, exe);
    } catch (...) {
        try {
            ops.rename(old, exe);
        } catch (...) {
            log_current_exception(LogLevel::ERROR, "放回原程序文件失败");
        }
        throw;
    }
    log_info("已替换程序文件: " + path_text(exe) + "（旧版保留为 " + name_of(old) + "）");
    try {
        start_successor(hand, exe);
    } catch (...) {
        // The caller reports the installation as undone: make it so. The package goes back to
        // where it was, so that the installation can be offered again.
        try {
            // The new program must leave first: renaming the old file over it would destroy the
            // package. If this move fails, the rename is skipped and the new program stays in
            // place.
            move_file(ops, exe, new_exe);
            ops.rename(old, exe);
            log_warning("新版程序启动失败，已放回原程序文件: " + path_text(exe));
        } catch (...) {
            log_current_exception(LogLevel::ERROR, "新版程序启动失败，放回原程序文件失败");
        }
        throw;
    }
    leave(hand);
}

void rollback_executable(const fs::path& exe, const HandOver& hand) {
    const InstallFileOps ops = file_ops();
    const fs::path old = beside(exe, ".old");
    const fs::path tmp = beside(exe, ".rollback-tmp");
    if (!present(old)) throw UpdateError("没有可回退的上一版本");
    if (present(tmp)) {
        try {
            ops.remove(tmp);
        } catch (...) {
            // The rename below replaces it anyway.
        }
    }
    // The running version goes aside before the old one comes in. Renaming straight over it would
    // lose it and leave nothing to restore if the second rename failed.
    ops.rename(exe, tmp);
    try {
        ops.rename(old, exe);
    } catch (...) {
        try {
            ops.rename(tmp, exe);
        } catch (...) {
            log_current_exception(LogLevel::ERROR, "放回被替换的程序文件失败");
        }
        throw;
    }
    log_warning("已回退到上一版本（被替换的版本保留为 " + name_of(tmp) + "）");
    // A failed start leaves the swap in place: the previous version is what should run next.
    start_successor(hand, exe);
    leave(hand);
}

void install_executable(const RestartSteps& steps, const fs::path& exe, const fs::path& new_exe,
                        const std::string& version, const HandOver& hand_over) {
    // Must come before the swap, because a successful swap ends the process and no later step here
    // would run.
    steps.prepare_restart(version);
    try {
        replace_executable(exe, new_exe, hand_over);
    } catch (...) {
        const std::string error = exception_text(std::current_exception());
        steps.discard_pending_state(version);
        // Has to be thrown inside the handler: throw_with_nested attaches the exception being
        // handled at that moment.
        std::throw_with_nested(UpdateError("替换程序文件失败（已复原）：" + error));
    }
}

// A development run reports none, even when an .old file lies beside its executable.
std::optional<fs::path> OneFileInstaller::previous_installation() const {
    if (!running_as_packaged_app()) return std::nullopt;
    return previous_install_path(running_executable());
}

void OneFileInstaller::clean_leftovers() {
    // Leaves the .old file alone, so a rollback stays possible after the clean-up.
    if (running_as_packaged_app()) cleanup_leftovers(running_executable(), ".rollback-tmp");
}

fs::path OneFileInstaller::packaged_program() {
    if (!running_as_packaged_app())
        throw UpdateError("当前为开发运行（非打包产物），不支持应用内回退");
    return running_executable();
}

}  // namespace velanto
