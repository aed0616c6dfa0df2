/*
 * Joins the saved room without a window and stays until a stop request. The options yield at most
 * a password file, run_headless settles the password and joins, and a ConsoleLoop then drives the
 * session on the calling thread. Failures before the loop go to standard error and end with code
 * 1, which leaves standard output to the event records.
 */
#include "agent/headless/headless.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "agent/files/app_paths.h"
#include "agent/headless/console_loop.h"
#include "agent/log/logsetup.h"
#include "agent/session/settings_file.h"
#include "agent/system/stop_signals.h"
#include "agent/updater/state/state.h"

namespace velanto {

namespace {

void tell(const std::string& text) { std::fprintf(stderr, "velanto_agent --headless: %s\n", text.c_str()); }

}  // namespace

std::optional<std::string> read_password_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    // On an empty file getline fails at the end of input, which counts as an empty password; only
    // a file that cannot be opened or read gives nothing.
    if (!in || (!std::getline(in, line) && !in.eof())) return std::nullopt;
    // Binary mode keeps the carriage return of a Windows line break, so "abc\r\n" arrives as
    // "abc\r" and loses one character here.
    if (line.ends_with('\r')) line.pop_back();
    return line;
}

std::optional<HeadlessOptions> read_headless_options(const std::vector<std::string>& arguments, std::string& error) {
    HeadlessOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == HEADLESS_OPTION) continue;
        // As the last argument, without a path after it, the option falls through to the error
        // below. When it is repeated, the last path wins.
        if (argument == PASSWORD_FILE_OPTION && i + 1 < arguments.size()) {
            options.password_file = arguments[++i];
            continue;
        }
        error = "unknown option " + argument + " (velanto_agent --headless [--password-file PATH])";
        return std::nullopt;
    }
    return options;
}

int run_headless(const HeadlessOptions& options, SessionDeps deps) {
    setup_logging();
    std::string password;
    // The file takes precedence over the variable, and an unreadable file ends the run instead of
    // falling back to it. With neither, the join is tried with an empty password.
    if (options.password_file) {
        const auto line = read_password_file(*options.password_file);
        if (!line) {
            tell("cannot read the password file " + *options.password_file);
            return 1;
        }
        password = *line;
    } else if (const char* variable = std::getenv(PASSWORD_VARIABLE)) {
        password = variable;
    }

    AgentSession session(std::move(deps), SettingsStore::load());
    const JoinOutcome outcome = session.join_saved(password);
    if (!outcome.refusal.empty()) {
        log_error("无窗口模式无法加入房间：" + outcome.refusal);
        tell(outcome.refusal + "（" + path_text(config_path()) + "）");
        return 1;
    }
    // Unlike a refusal, these problems are only told; the run goes on.
    for (const auto& lines : {outcome.problems, outcome.lines})
        for (const std::string& line : lines) tell(line);

    // The signal watcher keeps the loop: a second signal during the leave still finds it.
    const auto loop = std::make_shared<ConsoleLoop>(session);
    watch_stop_signals([loop] { loop->request_stop(); });
    // A new version's health rests on its session having run this long, as on its window's.
    loop->post_after(HEALTH_CONFIRM_S * 1000, [&session] { session.updater().mark_healthy(); });
    // Blocks until a stop request. If that comes before the health delay has passed, the task
    // posted above never runs.
    loop->run();
    log_info("无窗口模式：已离开房间，退出");
    // Reached only after the loop has ended in order; the early returns with 1 skip it.
    note_clean_exit();
    flush_log();
    return 0;
}

}  // namespace velanto
