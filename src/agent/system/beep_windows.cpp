// Windows: the real Beep and MessageBeep behind WinBeepApi.
// Qt-free, so that the cross compiler can check this file on any machine.
#include "agent/system/beep.h"

#include <windows.h>

namespace velanto {

static_assert(DEFAULT_SOUND == MB_OK);

namespace {

const WinBeepApi SYSTEM_API{
    [](std::uint32_t frequency_hz, std::uint32_t duration_ms) {
        return Beep(frequency_hz, duration_ms) ? 1 : 0;
    },
    [](std::uint32_t sound) { return MessageBeep(sound) ? 1 : 0; },
};

}  // namespace

const WinBeepApi* system_win_beep_api() { return &SYSTEM_API; }

}  // namespace velanto
