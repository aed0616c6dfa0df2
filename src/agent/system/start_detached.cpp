/*
 * Launches a program through QProcess without waiting for it, and reports only whether the start
 * worked.
 */
#include "agent/system/start_detached.h"

#include <QProcess>

namespace velanto {

std::optional<QString> start_detached(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (process.startDetached()) return std::nullopt;
    QString reason = process.errorString();
    // Qt's own reason comes first; the fixed text naming the program steps in when that is empty.
    return reason.isEmpty() ? QStringLiteral("无法启动 %1").arg(program) : reason;
}

}  // namespace velanto
