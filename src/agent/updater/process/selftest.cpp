/*
 * Starts the candidate program for its trial run and the successor that replaces this process.
 * Both paths fill a ChildSpec with the same filtered environment, but the trial goes through a
 * replaceable runner and waits, while the successor is started detached. A failed trial comes back
 * as a SelftestResult with a reason; a failed successor start is left to the caller as an
 * exception.
 */
#include "agent/updater/process/selftest.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/system/environment.h"

namespace velanto {

namespace fs = std::filesystem;

namespace {

// Going through u8string makes the path read the bytes as UTF-8; a plain narrow string would be
// read in the ANSI code page on Windows.
fs::path from_utf8(const std::string& text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

bool launcher_private(const std::string& name) {
    return name.starts_with(LAUNCHER_PRIVATE_PREFIX) || name == LAUNCHER_LEGACY_VARIABLE;
}

bool loads_code(const std::string& name) {
    return name.starts_with(LOADER_PREFIX) ||
           std::find(std::begin(LOADER_VARIABLES), std::end(LOADER_VARIABLES), name) != std::end(LOADER_VARIABLES);
}

}  // namespace

ChildEnv cleaned_child_env() {
    ChildEnv env = process_environment();
    std::erase_if(env, [](const auto& entry) { return launcher_private(entry.first) || loads_code(entry.first); });
    return env;
}

SelftestResult run_selftest(const fs::path& program, int timeout_s, const ChildRunner& run) {
    ChildSpec request;
    request.argv = {path_text(program), "--selftest"};
    request.env = cleaned_child_env();
    request.output = ChildOutput::Discard;
    ChildResult result;
    try {
        result = run(request, timeout_s);
    } catch (const std::system_error& e) {
        // Only a std::system_error becomes a failed result; other exceptions from `run` pass
        // through.
        return {false, std::string("无法启动候选程序: ") + e.what()};
    }
    if (result.timed_out) return {false, "预检超时（" + std::to_string(timeout_s) + "s）"};
    if (result.exit_code != 0)
        return {false, "预检未通过（退出码 " + std::to_string(result.exit_code) + "）"};
    return {true, "预检通过"};
}

void popen_detached(const std::vector<std::string>& argv) {
    ChildSpec request;
    request.argv = argv;
    if (!argv.empty()) {
        const fs::path program = from_utf8(argv.front());
        std::error_code ec;
        const fs::path resolved = fs::canonical(program, ec);
        // canonical fails when the file does not exist, for example; the path is then only made
        // absolute, so "bin/app" under /opt gives /opt/bin.
        request.working_dir = (ec ? fs::absolute(program, ec) : resolved).parent_path();
    }
    request.env = cleaned_child_env();
    request.detached = true;
    start_child(request);
}

}  // namespace velanto
