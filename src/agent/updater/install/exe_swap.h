#pragma once
// Installing and rolling back a program that is one executable file (Windows, Linux): the
// running file is renamed aside (a running program's file can be moved, not overwritten), the
// new one moved into its place, the successor started detached and this process ended.
//
//   stage                        <exe>   <exe>.old        <exe>.rollback-tmp
//   before the first install     A       -                -
//   after installing B           B       A                -
//   after installing C           C       B (A deleted)    -
//   after a rollback from C      B       -                C, until the next start-up
//
// The steps run on the "update-apply" or "update-rollback" thread, or on the main thread for
// the start-up gate's rollback. Nothing here depends on the system or on Qt; Linux tests run it
// on temporary trees.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "agent/updater/install/system_installer.h"
#include "agent/updater/process/selftest.h"

namespace velanto {

// The file operations of the swap. Each throws std::filesystem_error (or std::system_error)
// when it fails. Tests replace them to make one step fail: they run as root, where permission
// bits stop nothing.
struct InstallFileOps {
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
    std::function<void(const std::filesystem::path& path)> remove;
    // Content, modification time and permission bits; `to` does not exist yet.
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
};
// The real operations.
InstallFileOps system_file_ops();
// Tests only: the swaps use `ops` until called again with std::nullopt.
void override_install_file_ops(std::optional<InstallFileOps> ops);

// What follows a successful swap: the successor's start and this process's end.
struct HandOver {
    DetachedStart start = popen_detached;
    // Returns only when a test replaced it; the swap function then returns too.
    std::function<void()> exit;  // empty: end_process()
};

// Puts `new_exe` in the place of the running `exe`, keeping the running version as `<exe>.old`
// (an earlier `.old` is deleted first), starts `<exe>` and ends the process. A failed move puts
// the running version back; so does a failed start of the new program, so that every failure
// leaves the installation as it was (less the earlier `.old`). Throws the first failure.
void replace_executable(const std::filesystem::path& exe, const std::filesystem::path& new_exe,
                        const HandOver& hand_over = {});

// Puts `<exe>.old` back in the place of `exe`, keeping the replaced version as
// `<exe>.rollback-tmp`, starts `<exe>` and ends the process. UpdateError "没有可回退的上一版本"
// without `.old`; a failed rename is undone. A failed start after the swap leaves the swap in
// place (the after-rollback state then stays true) and throws.
void rollback_executable(const std::filesystem::path& exe, const HandOver& hand_over = {});

// The end of an installation whose package has passed its checks: the pending state is
// written, then replace_executable. Any failure withdraws that state and becomes UpdateError
// "替换程序文件失败（已复原）：{error}" with the failure nested.
void install_executable(const RestartSteps& steps, const std::filesystem::path& exe,
                        const std::filesystem::path& new_exe, const std::string& version,
                        const HandOver& hand_over);

// What the one-file installers (Windows, Linux) share: the previous version and the swap's
// leftovers lie beside the packaged program, and only the packaged program rolls back.
class OneFileInstaller : public SystemInstaller {
public:
    std::optional<std::filesystem::path> previous_installation() const override;
    void clean_leftovers() override;

protected:
    // The packaged program, to roll back; UpdateError "当前为开发运行（非打包产物），不支持应用内回退"
    // in a development run.
    static std::filesystem::path packaged_program();
};

}  // namespace velanto
