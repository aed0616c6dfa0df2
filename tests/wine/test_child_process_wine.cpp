// The update path's child processes on Windows' own CreateProcessW: the argument quoting, the
// environment block, the working directory, the detached start, captured output and the
// time-out, checked by what a real Windows program receives.
#include <filesystem>
#include <string>
#include <system_error>

#include "agent/updater/process/child_process.h"
#include "wine_files.h"
#include "wintest.h"

// After our headers: <windows.h> defines macros (ERROR, ...) that clash with our names.
#include <windows.h>

using namespace velanto;
using namespace wintest;
namespace fs = std::filesystem;

namespace {

std::string probe() { return utf8(probe_program()); }

}  // namespace

WINTEST(a_detached_child_gets_its_arguments_directory_and_environment) {
    const fs::path dir = fs::temp_directory_path() / from_utf8("velanto wine 子进程 it's");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path report = dir / "report.txt";

    ChildSpec request;
    request.argv = {probe(), "report", utf8(report), "two words", "quo\"te", "trailing\\",
                    "back\\\\\"slash",
                    "中文 参数", ""};
    ChildEnv env;
    env["VELANTO_PROBE_VALUE"] = "值 with spaces";
    if (const char* root = std::getenv("SystemRoot")) env["SystemRoot"] = root;
    request.env = env;
    request.working_dir = dir;
    request.detached = true;
    start_child(request);

    const std::string text = read_when_there(report, 10000);
    const std::string expected = "arg=two words\narg=quo\"te\narg=trailing\\\narg=back\\\\\"slash\narg=中文 参数\narg=\n"
                                 "cwd=" + utf8(dir) + "\nvalue=值 with spaces\nconsole=no\nlauncher=(none)\n";
    CHECK_STR(text.substr(0, expected.size()), expected);
    fs::remove_all(dir);
}

WINTEST(run_child_captures_both_streams_and_kills_at_the_time_out) {
    ChildSpec echo;
    echo.argv = {probe(), "echo"};
    echo.output = ChildOutput::Capture;
    const ChildResult done = run_child(echo, 20);
    CHECK(!done.timed_out);
    CHECK_EQ(done.exit_code, 3);
    CHECK_STR(done.out, "out-data");
    CHECK_STR(done.err, "err-data");

    ChildSpec sleeper;
    sleeper.argv = {probe(), "sleep"};
    sleeper.output = ChildOutput::Discard;
    const DWORD start = GetTickCount();
    CHECK(run_child(sleeper, 1).timed_out);
    CHECK(GetTickCount() - start < 20000);

    ChildSpec missing;
    missing.argv = {utf8(own_directory() / "no-such-program.exe")};
    bool thrown = false;
    try {
        run_child(missing, 5);
    } catch (const std::system_error& e) {
        thrown = true;
        std::printf("  missing program: %s\n", e.what());
    }
    CHECK(thrown);
}
