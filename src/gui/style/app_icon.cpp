#include "gui/style/app_icon.h"

namespace velanto {

QIcon app_icon() {
    // One icon for every window: the system receives every size a window's icon holds, decoded
    // to pixels (the 512 px alone would be a megabyte sent at each start). Title bars, task bars
    // and switchers use up to 256 px even at 200 %; the file's and the bundle's icons keep 512.
    // Built once and never destroyed: it may outlive the application object in tests.
    static const QIcon* const icon = [] {
        auto* built = new QIcon;
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            built->addFile(QStringLiteral(":/icon/velanto-%1.png").arg(size), QSize(size, size));
        return built;
    }();
    return *icon;
}

}  // namespace velanto
