#pragma once
// Starting a helper program (afplay, open, explorer, xdg-open) without waiting for it.

#include <QString>
#include <QStringList>

#include <optional>

namespace velanto {

// Starts `program` (looked up on PATH) detached, its output discarded. Nothing on success,
// else the reason it could not start. Any thread.
std::optional<QString> start_detached(const QString& program, const QStringList& arguments);

}  // namespace velanto
