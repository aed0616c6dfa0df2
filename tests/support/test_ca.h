#pragma once
// A throw-away certificate authority made with the openssl command: its root, a server
// certificate for 127.0.0.1 and localhost signed by it, and one for another host name.

#include <sys/wait.h>
#include <unistd.h>

#include <QStandardPaths>
#include <QString>
#include <QStringList>

#include <vector>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velanto::fixture {

struct TestCa {
    std::filesystem::path root;                   // the CA's certificate: the bundle to trust
    std::filesystem::path cert, key;              // for 127.0.0.1 and localhost
    std::filesystem::path wrong_cert, wrong_key;  // for wrong.invalid only
    std::string error;                            // empty when made
};

namespace detail {

// A plain fork and exec: QProcess starts its children in a way the thread-race checker cannot
// follow, which made it report races in whatever ran next.
inline std::string run_openssl(const QStringList& args) {
    const QString openssl = QStandardPaths::findExecutable("openssl");
    if (openssl.isEmpty()) return "openssl is not installed (scripts/setup installs it)";
    std::vector<std::string> words{openssl.toStdString()};
    for (const QString& a : args) words.push_back(a.toStdString());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string log = "/tmp/velanto-openssl-" + std::to_string(::getpid()) + ".log";
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (FILE* out = std::freopen(log.c_str(), "w", stdout)) ::dup2(::fileno(out), 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::ifstream in(log);
        std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::remove(log.c_str());
        return "openssl " + args.join(' ').toStdString() + ": " + output;
    }
    std::remove(log.c_str());
    return {};
}

inline QString q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// A key and a certificate for `names` (subjectAltName entries), signed by the CA.
inline std::string make_leaf(const std::filesystem::path& dir, const std::string& stem,
                             const std::string& names, int serial, const TestCa& ca) {
    const auto ext = dir / (stem + ".ext");
    std::ofstream(ext) << "subjectAltName=" << names << "\nbasicConstraints=CA:FALSE\n"
                       << "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n";
    const auto csr = dir / (stem + ".csr");
    if (auto e =
            run_openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-subj", "/CN=" + QString::fromStdString(stem), "-keyout",
                         q(dir / (stem + ".key")), "-out", q(csr)});
        !e.empty())
        return e;
    return run_openssl({"x509", "-req", "-in", q(csr), "-CA", q(ca.root), "-CAkey",
                        q(dir / "ca.key"), "-set_serial", QString::number(serial), "-days", "2",
                        "-extfile", q(ext), "-out", q(dir / (stem + ".pem"))});
}

}  // namespace detail

// Everything is written into `dir`; `error` says what failed.
inline TestCa make_test_ca(const std::filesystem::path& dir) {
    TestCa ca{dir / "ca.pem",    dir / "server.pem", dir / "server.key",
              dir / "wrong.pem", dir / "wrong.key",  {}};
    ca.error = detail::run_openssl(
        {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "2", "-subj", "/CN=velanto throw-away test CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
         "-keyout", detail::q(dir / "ca.key"), "-out", detail::q(ca.root)});
    if (ca.error.empty())
        ca.error = detail::make_leaf(dir, "server", "IP:127.0.0.1,DNS:localhost", 2, ca);
    if (ca.error.empty()) ca.error = detail::make_leaf(dir, "wrong", "DNS:wrong.invalid", 3, ca);
    return ca;
}

}  // namespace velanto::fixture
