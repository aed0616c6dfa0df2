#pragma once
// The agent's icon for the window, the message boxes and the task bar: the sizes generated from
// packaging/icon/velanto.svg at build time.

#include <QIcon>

namespace velanto {

QIcon app_icon();

}  // namespace velanto
