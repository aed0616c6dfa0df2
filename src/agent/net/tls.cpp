#include "agent/net/tls.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>

#include <mutex>
#include <string>
#include <system_error>

#include "agent/files/app_paths.h"
#include "agent/files/file_owner.h"
#include "agent/log/logsetup.h"

namespace velanto {
namespace {

constexpr char CA_BUNDLE_FILE_NAME[] = "cacert.pem";

std::mutex override_mutex;
std::optional<std::filesystem::path> override_path;

void warn_system_store_only(const std::filesystem::path& bundle, const std::string& reason) {
    log_warning("无法加载 CA 证书包 " + path_text(bundle) + "（" + reason + "），仅使用系统证书库");
}

// The certificates of the bundle; empty (after a warning) when there are none to add.
QList<QSslCertificate> read_bundle(const std::optional<std::filesystem::path>& bundle) {
    std::error_code ec;
    if (!bundle || !std::filesystem::exists(*bundle, ec)) {
        log_warning("未找到 CA 证书包 " + (bundle ? path_text(*bundle) : std::string("(无)")) +
                    "，仅使用系统证书库");
        return {};
    }
    // Every connection trusts what the bundle holds: another user must not be able to add a root.
    if (const auto reason = open_to_other_users(*bundle)) {
        warn_system_store_only(*bundle, *reason + "，已忽略");
        return {};
    }
    // Read by hand: fromPath() would take wildcard characters in the path as a pattern.
    QFile file(*bundle);
    if (!file.open(QIODevice::ReadOnly)) {
        warn_system_store_only(*bundle, "无法读取: " + file.errorString().toStdString());
        return {};
    }
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        warn_system_store_only(*bundle, "无法读取: " + file.errorString().toStdString());
        return {};
    }
    const auto certificates = QSslCertificate::fromData(data, QSsl::Pem);
    if (certificates.isEmpty()) warn_system_store_only(*bundle, "其中没有有效的证书");
    return certificates;
}

}  // namespace

std::filesystem::path default_ca_bundle_path() {
    {
        std::lock_guard lock(override_mutex);
        if (override_path) return *override_path;
    }
    return QDir(QCoreApplication::applicationDirPath()).filesystemPath() / CA_BUNDLE_FILE_NAME;
}

void override_ca_bundle_path(std::optional<std::filesystem::path> path) {
    std::lock_guard lock(override_mutex);
    override_path = std::move(path);
}

QSslConfiguration make_tls_config(const std::optional<std::filesystem::path>& bundle) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    const auto added = read_bundle(bundle);
    if (added.isEmpty()) return config;

    // Setting CA certificates stops Qt from loading the system roots on demand, so the
    // system store has to come along explicitly.
    auto certificates = config.caCertificates();
    if (certificates.isEmpty()) certificates = QSslConfiguration::systemCaCertificates();
    certificates += added;
    config.setCaCertificates(certificates);
    log_info("已加载 CA 证书包 " + path_text(*bundle) + "（" + std::to_string(added.size()) +
             " 个证书）");
    return config;
}

}  // namespace velanto
