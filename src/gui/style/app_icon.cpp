#include "gui/style/app_icon.h"

namespace velanto {

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256, 512})
        icon.addFile(QStringLiteral(":/icon/velanto-%1.png").arg(size), QSize(size, size));
    return icon;
}

}  // namespace velanto
