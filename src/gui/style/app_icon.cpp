#include "gui/style/app_icon.h"

namespace velanto {

QIcon app_icon() {
    // One icon for every window, with the sizes the build gives the window (up to 256 px): the
    // system receives each size a window's icon holds, decoded to pixels, at every start (a
    // 512 px one alone would be a megabyte). Built once and never destroyed: it may outlive the
    // application object in tests.
    static const QIcon* const icon = [] {
        auto* built = new QIcon;
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            built->addFile(QStringLiteral(":/icon/velanto-%1.png").arg(size), QSize(size, size));
        return built;
    }();
    return *icon;
}

}  // namespace velanto
