/*
 * Shows the log's place by starting a file manager chosen from the platform string, which the
 * caller passes in. The folder is created first, and a failure there ends the call with the
 * system's message. On each path an empty optional means success.
 */
#include "gui/platform/open_log.h"

#include <QDir>
#include <QString>

#include <system_error>

#include "agent/system/start_detached.h"

namespace velanto {

namespace {

QString native(const std::filesystem::path& path) {
    return QDir::toNativeSeparators(QString::fromStdU16String(path.u16string()));
}

std::optional<std::string> launch(const QString& program, const QStringList& arguments) {
    if (auto error = start_detached(program, arguments)) return error->toStdString();
    return std::nullopt;
}

}  // namespace

std::optional<std::string> open_log_location(const std::filesystem::path& log_file,
                                             const std::string& platform,
                                             const WinShellApi* windows_api) {
    const auto folder = log_file.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return ec.message();
    // With an error code this check does not throw; if it fails, the file counts as absent and the
    // folder is opened instead.
    const bool file_exists = std::filesystem::exists(log_file, ec);

    if (platform == "win32") {
        if (file_exists) return launch(QStringLiteral("explorer"), {QStringLiteral("/select,"), native(log_file)});
        // Needed only here, so null is fine for other platforms or when the file exists.
        if (!windows_api) return std::string("ShellExecuteW 不可用");
        const std::intptr_t result = windows_api->shell_open(folder);
        // 33 counts as success, while 32 or 2 is reported as an error.
        if (result > 32) return std::nullopt;
        return "ShellExecuteW 失败（错误 " + std::to_string(result) + "）";
    }
    if (platform == "darwin") {
        if (file_exists) return launch(QStringLiteral("open"), {QStringLiteral("-R"), native(log_file)});
        return launch(QStringLiteral("open"), {native(folder)});
    }
    return launch(QStringLiteral("xdg-open"), {native(folder)});
}

}  // namespace velanto
