/*
 * Chooses the texts and look for the target by going through the cases in order; the first that
 * fits returns, so each later case relies on the earlier ones having failed.
 */
#include "gui/app/foreground_line.h"

#include "agent/foreground/foreground.h"

namespace velanto {

ForegroundLine foreground_line(const std::string& target, bool watching, const std::optional<std::string>& front,
                               const std::string& error) {
    using Look = ForegroundLine::Look;
    const QString t = QString::fromStdString(target);
    if (target.empty()) return {QStringLiteral("目标程序：未设置（空格送往前台程序）"), QString(), Look::Quiet};
    if (!watching) return {QStringLiteral("目标程序：%1（加入房间后显示前台程序）").arg(t), QStringLiteral("目标：%1").arg(t), Look::Quiet};
    if (!front)
        return {QStringLiteral("前台程序：无法查询（%1），目标程序 %2").arg(QString::fromStdString(error), t),
                QStringLiteral("前台：无法查询"), Look::Alert};
    if (program_matches(*front, target))
        return {QStringLiteral("前台程序：%1（目标程序）").arg(QString::fromStdString(*front)),
                QStringLiteral("前台：%1 ✓").arg(QString::fromStdString(*front)), Look::Good};
    // An empty name means the query worked but found no program, unlike an absent `front`.
    const QString f = front->empty() ? QStringLiteral("无可识别窗口") : QString::fromStdString(*front);
    // Both names go into one arg call, so a "%2" inside the first is not replaced.
    return {QStringLiteral("前台程序：%1，不是目标程序 %2").arg(f, t), QStringLiteral("前台：%1 ≠ 目标").arg(f), Look::Alert};
}

}  // namespace velanto
