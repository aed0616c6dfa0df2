#include "agent/system/beep.h"

#include <QString>
#include <QStringList>

#include "agent/system/platform.h"
#include "agent/system/start_detached.h"

namespace velanto {

BeepFn make_beep_fn(const std::string& platform, const WinBeepApi* windows_api) {
    if (platform == "win32") {
        if (!windows_api) return {};
        const WinBeepApi api = *windows_api;
        return [api] {
            // Beep returns after the sound; some machines have no beeper and refuse.
            if (!api.beep(BEEP_FREQUENCY_HZ, BEEP_DURATION_MS)) api.message_beep(DEFAULT_SOUND);
        };
    }
    if (platform == "darwin") {
        return [] {
            // Returns at once; a player that cannot start just means no beep.
            start_detached(QStringLiteral("afplay"), {QString::fromUtf8(MAC_BEEP_SOUND)});
        };
    }
    return {};
}

BeepFn make_beep_fn() { return make_beep_fn(platform_id(), system_win_beep_api()); }

}  // namespace velanto
