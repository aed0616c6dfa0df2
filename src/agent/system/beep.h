#pragma once
// The warning beep that fire threads play before a command. No Qt here: beep_windows.cpp
// includes this file.

#include <cstdint>
#include <functional>
#include <string>

namespace velanto {

using BeepFn = std::function<void()>;

inline constexpr std::uint32_t BEEP_FREQUENCY_HZ = 1400;
inline constexpr std::uint32_t BEEP_DURATION_MS = 120;
inline constexpr std::uint32_t DEFAULT_SOUND = 0;  // MB_OK: the system's default beep
inline constexpr char MAC_BEEP_SOUND[] = "/System/Library/Sounds/Glass.aiff";

// Windows' Beep and MessageBeep; each returns non-zero on success.
struct WinBeepApi {
    std::function<int(std::uint32_t frequency_hz, std::uint32_t duration_ms)> beep;
    std::function<int(std::uint32_t sound)> message_beep;
};

// The real calls on Windows; null on every other system.
const WinBeepApi* system_win_beep_api();

// The beep for `platform` (see platform_id()): Windows Beep with MessageBeep as fall-back,
// macOS afplay, nothing (an empty function) elsewhere. Called on fire threads.
BeepFn make_beep_fn(const std::string& platform, const WinBeepApi* windows_api);
BeepFn make_beep_fn();

}  // namespace velanto
