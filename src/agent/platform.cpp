#include "agent/platform.h"

#include <QString>
#include <QSysInfo>

#include <mutex>

namespace velanto {

namespace {

std::mutex override_mutex;
std::optional<std::string> override_id;

}  // namespace

std::string platform_id() {
    {
        std::lock_guard lock(override_mutex);
        if (override_id) return *override_id;
    }
    // Qt reports Windows as "winnt"; the rest of the program uses the older "win32".
    const QString kernel = QSysInfo::kernelType();
    return kernel == QLatin1String("winnt") ? std::string("win32") : kernel.toStdString();
}

void override_platform_id(std::optional<std::string> id) {
    std::lock_guard lock(override_mutex);
    override_id = std::move(id);
}

}  // namespace velanto
