/*
 * Builds the swap and rollback scripts as text; nothing is run here. Both scripts share a
 * beginning that waits for the old process and clears inherited variables, followed by moves whose
 * order keeps the replaced bundle under a second name until the new one is in place. Each path
 * passes through sh_quote before it enters a command, and any command added later needs the same.
 */
#include "agent/updater/install/macos_scripts.h"

#include <initializer_list>

#include "agent/files/app_paths.h"
#include "agent/log/logsetup.h"
#include "agent/updater/install/install_paths.h"
#include "agent/updater/process/child_process.h"

namespace velanto {

namespace {

bool plain(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@_%+=:,./-").find(c) != std::string_view::npos;
}

std::string quoted(const std::filesystem::path& path) { return sh_quote(path_text(path)); }

std::string wait_line(std::int64_t pid) {
    // `kill -0` sends no signal and only tests whether the process can be signalled. The loop asks
    // again every 0.2 seconds and has no time limit.
    return "while kill -0 " + std::to_string(pid) + " 2>/dev/null; do sleep 0.2; done";
}

// The packaging launcher's private variables and those that load code: the shell inherits this
// process's environment, and the bundle it opens must not take them for its own.
std::string unset_line() {
    // Unsetting a variable that is not set is no error in the shell, so the names can all be
    // listed without testing them.
    std::string line = "unset";
    for (const std::string_view name : LAUNCHER_PRIVATE_VARIABLES) line += " " + std::string(name);
    line += " " + std::string(LAUNCHER_LEGACY_VARIABLE);
    for (const std::string_view name : LOADER_VARIABLES) line += " " + std::string(name);
    for (const std::string_view name : DYLD_CODE_VARIABLES) line += " " + std::string(name);
    return line;
}

std::string joined(std::initializer_list<std::string> lines) {
    std::string script;
    for (const std::string& line : lines) script += line + "\n";
    return script;
}

}  // namespace

std::string sh_quote(std::string_view text) {
    // Without the quotes an empty word would vanish from the command and shift the arguments after
    // it.
    if (text.empty()) return "''";
    bool all_plain = true;
    for (const char c : text) all_plain = all_plain && plain(c);
    if (all_plain) return std::string(text);
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Closes the quoted part, adds the quote inside double quotes and opens a new part:
            // `a'b` becomes `'a'"'"'b'`.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    return out + "'";
}

namespace detail {

std::string sh_swap_script(const std::filesystem::path& bundle,
                           const std::filesystem::path& staged_app,
                           const std::filesystem::path& staging_root, std::int64_t pid) {
    const std::string app = quoted(bundle);
    const std::string old = quoted(beside(bundle, ".old"));
    const std::string staging = quoted(staging_root);
    // `.old` is deleted first because `mv` onto an existing directory would put the bundle inside
    // it. The first move exits on failure, since the installed bundle is then still in its place.
    return joined({
        "#!/bin/sh",
        wait_line(pid),
        unset_line(),
        "rm -rf " + old,
        "mv " + app + " " + old + " || exit 1",
        "if mv " + quoted(staged_app) + " " + app + "; then",
        "  rm -rf " + staging,
        "  open " + app,
        "else",
        "  rm -rf " + staging,
        "  mv " + old + " " + app + " || true",
        "  open " + app,
        "fi",
    });
}

std::string sh_rollback_script(const std::filesystem::path& bundle, std::int64_t pid) {
    const std::string app = quoted(bundle);
    const std::string old = quoted(beside(bundle, ".old"));
    const std::string bad = quoted(beside(bundle, ".bad"));
    // `.bad` is cleared first for the same reason as `.old` in the swap script. The second move
    // uses up `.old`, so one installation can be rolled back only once.
    return joined({
        "#!/bin/sh",
        wait_line(pid),
        unset_line(),
        "rm -rf " + bad,
        "mv " + app + " " + bad + " || exit 1",
        "mv " + old + " " + app + " || exit 1",
        "open " + app,
        "rm -rf " + bad,
    });
}

}  // namespace detail

}  // namespace velanto
