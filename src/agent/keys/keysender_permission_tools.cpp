// The two permission operations that go through system tools rather than frameworks.
#include <QProcess>
#include <QStringList>

#include <stdexcept>

#include "agent/keys/keysender_accessibility.h"

namespace velanto {

namespace {

constexpr char BUNDLE_ID[] = "com.velanto.agent";
constexpr char ACCESSIBILITY_SETTINGS_URL[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

}  // namespace

bool reset_accessibility_entry(double timeout_s) {
    QProcess tool;
    tool.setProgram(QStringLiteral("tccutil"));
    tool.setArguments({QStringLiteral("reset"), QStringLiteral("Accessibility"),
                       QString::fromLatin1(BUNDLE_ID)});
    // Discarded rather than piped: a chatty tool must not block on a full pipe.
    tool.setStandardOutputFile(QProcess::nullDevice());
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start();
    if (!tool.waitForStarted()) return false;
    if (!tool.waitForFinished(static_cast<int>(timeout_s * 1000))) {
        tool.kill();
        tool.waitForFinished();
        return false;
    }
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

void open_accessibility_settings() {
    QProcess tool;
    tool.setProgram(QStringLiteral("open"));
    tool.setArguments({QString::fromLatin1(ACCESSIBILITY_SETTINGS_URL)});
    if (!tool.startDetached())
        throw std::runtime_error("无法启动 open：" + tool.errorString().toStdString());
}

}  // namespace velanto
