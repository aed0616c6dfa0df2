/*
 * Runs the one-file installation sequence and offers a file copy that is hashed while it is
 * written. The sequence leaves the way the program gets into the staging directory to a callback,
 * then self-tests exactly the path the callback returned and installs that same path. Checks come
 * before changes: a failure up to the self-test leaves the installed program untouched, and the
 * staging directory is removed on the way out.
 */
#include "agent/updater/install/private_copy.h"

#include <QCoreApplication>

#include <array>
#include <exception>
#include <fstream>
#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/log/logsetup.h"
#include "agent/updater/fetch/sha256.h"
#include "agent/updater/unpack/staged_file.h"
#include "agent/updater/update_error.h"

namespace velanto {

namespace fs = std::filesystem;

namespace {

constexpr unsigned PROGRAM_MODE = 0755;
constexpr std::size_t PIECE_BYTES = 1 << 16;

}  // namespace

fs::path program_staging_dir(const fs::path& exe) {
    // For `/opt/app/agent` and process id 4242 this gives `/opt/app/.agent.new-4242`.
    return exe.parent_path() / ("." + exe.filename().string() + ".new-" +
                                std::to_string(QCoreApplication::applicationPid()));
}

fs::path copy_verified(const fs::path& package, const fs::path& dir, const fs::path& name,
                       const std::string& sha256) {
    const fs::path copy = dir / name;
    Sha256 hash;
    try {
        std::ifstream in(package, std::ios::binary);
        if (!in) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                         path_text(package));
        std::array<char, PIECE_BYTES> buffer;
        detail::write_new_file(copy, PROGRAM_MODE, [&]() -> std::string_view {
            in.read(buffer.data(), buffer.size());
            // Only a real read error counts here; reaching the end of the file sets other stream
            // flags and must not throw.
            if (in.bad()) throw std::system_error(std::make_error_code(std::errc::io_error),
                                                  path_text(package));
            // The last read is usually short, and gcount tells how much of the buffer is valid. A
            // package of 150000 bytes gives pieces of 65536, 65536 and 18928 bytes, then an empty
            // one, which ends the loop in write_new_file.
            const auto n = static_cast<std::size_t>(in.gcount());
            hash.add(std::string_view(buffer.data(), n));
            return {buffer.data(), n};
        });
    } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove(copy, ec);
        throw UpdateError("无法复制更新包到暂存目录 " + path_text(dir) + ": " + e.what());
    }
    const std::string digest = hash.hex();
    // A plain text comparison, so a digest in upper-case hex would not match. The message shows
    // only the first 12 digits.
    if (digest != sha256) {
        std::error_code ec;
        fs::remove(copy, ec);
        throw UpdateError("更新包与清单不符（sha256 实际 " + digest.substr(0, 12) +
                          "…），请重新检查更新以下载");
    }
    return copy;
}

void install_staged_program(const RestartSteps& steps, const fs::path& exe, const std::string& version,
                            int selftest_timeout_s, const ChildRunner& run_selftest_child,
                            const HandOver& hand_over, const std::function<fs::path(const fs::path&)>& stage) {
    detail::refuse_shared_dir(exe.parent_path());
    const fs::path staging = program_staging_dir(exe);
    std::error_code ec;
    // Removes leftovers under this name before the directory is made anew.
    fs::remove_all(staging, ec);
    try {
        detail::make_private_dir(staging);
        const fs::path program = stage(staging);
        // Nothing is written to the state or the installation before this has passed.
        const SelftestResult selftest = run_selftest(program, selftest_timeout_s, run_selftest_child);
        if (!selftest.passed)
            throw UpdateError("更新包预检未通过：" + selftest.explanation + "；已保留现有版本");
        // Still inside the try block, so a swap that throws also removes the staging directory.
        install_executable(steps, exe, program, version, hand_over);
    } catch (...) {
        fs::remove_all(staging, ec);
        throw;
    }
}

}  // namespace velanto
