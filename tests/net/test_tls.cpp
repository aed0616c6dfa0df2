/*
 * Builds TLS configurations from CA bundles written to a temporary directory, and checks the log
 * lines and certificates that come out. Each test prepares a bundle and passes it to build(),
 * which runs make_tls_config with standard error captured. The resulting configuration is then
 * compared with Qt's default certificates or the system's roots. Valid bundles come from the
 * openssl program, so the tests that need one skip themselves where it is not installed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QProcess>
#include <QSslCertificate>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/log/logsetup.h"
#include "agent/net/tls.h"

using namespace velanto;
namespace fs = std::filesystem;

namespace {

// Logging is not set up in this executable, so the log lines arrive on standard error.
struct Built {
    QSslConfiguration config;
    std::string log;
};

// Captures standard error around this one call only, so the log holds no lines of an earlier
// build. gtest allows one capture at a time, so it must be ended before the next build begins.
Built build(const std::optional<fs::path>& bundle) {
    ::testing::internal::CaptureStderr();
    Built built{make_tls_config(bundle), {}};
    built.log = ::testing::internal::GetCapturedStderr();
    return built;
}

// A fresh self-signed CA in PEM form; empty when openssl is not installed.
std::string make_test_ca(const QString& dir, const QString& name) {
    const QString openssl = QStandardPaths::findExecutable("openssl");
    if (openssl.isEmpty()) return {};
    QProcess p;
    // openssl explains its failures on standard error; merged, they reach the failure message
    // below through readAll().
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                      "/CN=" + name, "-keyout", dir + "/" + name + ".key", "-out",
                      dir + "/" + name + ".pem"});
    // Also false when the process could not start or the minute ran out. The recorded failure
    // stands even though the caller then sees an empty string and skips.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << p.readAll().toStdString();
        return {};
    }
    std::ifstream in((dir + "/" + name + ".pem").toStdString());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TlsConfigTest : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running without a directory.
    void SetUp() override { ASSERT_TRUE(tmp_.isValid()); }
    fs::path path(const char* name) const { return fs::path(tmp_.path().toStdString()) / name; }
    QTemporaryDir tmp_;
};

TEST_F(TlsConfigTest, BundleThatAddsNothingWarnsAndKeepsTheSystemStore) {
    const fs::path garbage = path("garbage.pem");
    // The markers are those of a real PEM file but the content cannot be decoded, so the file is
    // readable and still yields no certificate.
    std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n"
                              "-----END CERTIFICATE-----\nplain text\n";
    const fs::path directory = path("a-directory.pem");
    fs::create_directory(directory);

    // The directory's warning ends at the colon, leaving the reason after it unchecked; hence the
    // search for a part of the log instead of a comparison of the whole.
    struct Case { std::optional<fs::path> bundle; std::string warning; } cases[] = {
        {path("missing.pem"), "WARNING 未找到 CA 证书包 " + path("missing.pem").string() +
                                  "，仅使用系统证书库\n"},
        {garbage, "WARNING 无法加载 CA 证书包 " + garbage.string() +
                      "（其中没有有效的证书），仅使用系统证书库\n"},
        {directory, "WARNING 无法加载 CA 证书包 " + directory.string() + "（无法读取: "},
    };
    const auto defaults = QSslConfiguration::defaultConfiguration().caCertificates();
    for (const auto& c : cases) {
        const Built built = build(c.bundle);
        EXPECT_NE(built.log.find(c.warning), std::string::npos) << built.log;
        EXPECT_EQ(built.log.find("INFO"), std::string::npos) << built.log;
        EXPECT_EQ(built.config.peerVerifyMode(), QSslSocket::VerifyPeer);
        // Untouched, so Qt still loads the system roots itself.
        EXPECT_EQ(built.config.caCertificates(), defaults);
    }
}

TEST_F(TlsConfigTest, ValidBundleIsAddedBesideTheSystemStore) {
    // Two names give two distinct certificates, which the count of 2 in the log line and the loop
    // over the PEM text both rely on.
    const std::string pem = make_test_ca(tmp_.path(), "velanto-test-root-a") +
                            make_test_ca(tmp_.path(), "velanto-test-root-b");
    if (pem.empty()) GTEST_SKIP() << "openssl is not installed";
    const fs::path bundle = path("cacert.pem");
    std::ofstream(bundle) << pem;

    const Built built = build(bundle);

    EXPECT_NE(built.log.find("INFO  已加载 CA 证书包 " + bundle.string() + "（2 个证书）\n"),
              std::string::npos)
        << built.log;
    EXPECT_EQ(built.log.find("WARNING"), std::string::npos) << built.log;
    EXPECT_EQ(built.config.peerVerifyMode(), QSslSocket::VerifyPeer);
    const auto cas = built.config.caCertificates();
    for (const auto& cert : QSslCertificate::fromData(QByteArray::fromStdString(pem)))
        EXPECT_TRUE(cas.contains(cert)) << cert.subjectDisplayName().toStdString();
    // ASSERT, unlike the loop above, stops at the first missing root instead of reporting a whole
    // lost store one by one.
    for (const auto& cert : QSslConfiguration::systemCaCertificates())
        ASSERT_TRUE(cas.contains(cert)) << "system root dropped: "
                                        << cert.subjectDisplayName().toStdString();
}

TEST_F(TlsConfigTest, ABundleThatAnotherUserCouldHaveChangedIsIgnored) {
    const std::string pem = make_test_ca(tmp_.path(), "velanto-test-root-c");
    if (pem.empty()) GTEST_SKIP() << "openssl is not installed";
    const fs::path bundle = path("cacert.pem");
    std::ofstream(bundle) << pem;
    // Each refused case breaks one condition: writable by the group, writable by others, or owned
    // by another user. The last case has the same content and is accepted, so the refusals come
    // from mode and owner alone.
    const struct {
        unsigned mode;
        uid_t owner;
        const char* reason;  // nullptr: added
    } cases[] = {
        {0664, 0, "可被其他用户写入"}, {0646, 0, "可被其他用户写入"}, {0644, 65534, "属于其他用户"},
        {0644, 0, nullptr},
    };
    const auto defaults = QSslConfiguration::defaultConfiguration().caCertificates();
    for (const auto& c : cases) {
        // The mode is printed in decimal: 0664 shows as 436, 0646 as 422 and 0644 as 420.
        SCOPED_TRACE(std::to_string(c.mode) + " uid " + std::to_string(c.owner));
        // Giving a file to another user needs root privileges; without them the test stops here.
        ASSERT_EQ(::chown(bundle.c_str(), c.owner, 0), 0);
        ASSERT_EQ(::chmod(bundle.c_str(), c.mode), 0);
        const Built built = build(bundle);
        if (c.reason) {
            EXPECT_NE(built.log.find("WARNING 无法加载 CA 证书包 " + bundle.string() + "（" + c.reason +
                                     "，已忽略），仅使用系统证书库\n"),
                      std::string::npos)
                << built.log;
            EXPECT_EQ(built.config.caCertificates(), defaults);
        } else {
            EXPECT_NE(built.log.find("INFO  已加载 CA 证书包"), std::string::npos) << built.log;
        }
    }
}

}  // namespace
