#pragma once
// Publisher keys and signatures made by the real minisign command at test time.

#include <sys/wait.h>
#include <unistd.h>

#include <QStandardPaths>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/updater/signature/minisign.h"
#include "support/files.h"

namespace velanto::fixture {

// Runs minisign with `args`; empty on success, else what went wrong with its output. A plain
// fork and exec, as for openssl (test_ca.h).
inline std::string run_minisign(std::vector<std::string> args) {
    const QString tool = QStandardPaths::findExecutable("minisign");
    if (tool.isEmpty()) return "minisign is not installed (scripts/setup installs it)";
    args.insert(args.begin(), tool.toStdString());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string log = "/tmp/velanto-minisign-" + std::to_string(::getpid()) + ".log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (std::freopen("/dev/null", "r", stdin) == nullptr) ::_exit(126);
        if (FILE* out = std::freopen(log.c_str(), "w", stdout)) ::dup2(::fileno(out), 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    const bool ok = pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
                    WEXITSTATUS(status) == 0;
    std::string output = read_text(log);
    std::remove(log.c_str());
    if (ok) return {};
    std::string line;
    for (const auto& a : args) line += a + " ";
    return line + ": " + output;
}

struct MinisignKeys {
    std::filesystem::path pub, sec;
    std::string pub_file_text;  // the public key file, comment line and key
    std::string pub_base64;     // the key line alone
    MinisignPublicKey key;
};

// A new unencrypted key pair in `dir` named `stem`.pub / `stem`.key. Empty on success.
inline std::string make_minisign_keys(const std::filesystem::path& dir, const std::string& stem,
                                      MinisignKeys& out) {
    out.pub = dir / (stem + ".pub");
    out.sec = dir / (stem + ".key");
    if (auto e = run_minisign({"-G", "-f", "-W", "-p", out.pub.string(), "-s", out.sec.string()});
        !e.empty())
        return e;
    out.pub_file_text = read_text(out.pub);
    const auto nl = out.pub_file_text.find('\n');
    out.pub_base64 = out.pub_file_text.substr(nl + 1);
    while (!out.pub_base64.empty() && out.pub_base64.back() == '\n') out.pub_base64.pop_back();
    out.key = parse_minisign_public_key(out.pub_file_text);
    return {};
}

// Signs `file` into `file`.minisig (or `sig`), pre-hashed or in the legacy form.
inline std::string minisign_sign(const MinisignKeys& keys, const std::filesystem::path& file,
                                 bool legacy = false, const std::string& trusted_comment = {},
                                 std::filesystem::path sig = {}) {
    if (sig.empty()) sig = std::filesystem::path(file) += ".minisig";
    std::vector<std::string> args{"-S", "-s", keys.sec.string(), "-m", file.string(), "-x",
                                  sig.string()};
    if (legacy) args.push_back("-l");
    if (!trusted_comment.empty()) {
        args.push_back("-t");
        args.push_back(trusted_comment);
    }
    return run_minisign(args);
}

}  // namespace velanto::fixture
