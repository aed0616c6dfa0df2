#pragma once
// MIDI output on Windows, as logic that builds and runs everywhere: the WinMM calls come through
// a table with the system's prototypes (UTF-16 as char16_t), which midi_output_windows.cpp fills
// with the real ones and tests with fakes. Written by hand: RtMidi has no build for Windows here,
// and its WinMM sender is these same few calls. No <windows.h> here.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "agent/actions/midi_output.h"

namespace velanto {

inline constexpr std::uint32_t MIDI_NAME_CHARS = 32;    // MAXPNAMELEN
inline constexpr std::uint32_t MIDI_ERROR_CHARS = 256;  // MAXERRORLENGTH

struct WinMidiApi {
    std::uint32_t (*device_count)();                                                // midiOutGetNumDevs
    // midiOutGetDevCapsW's szPname; a result other than 0 is the system's error.
    std::uint32_t (*device_name)(std::uint32_t device, char16_t* name, std::uint32_t chars);
    std::uint32_t (*open)(void** handle, std::uint32_t device);                     // midiOutOpen, no callback
    std::uint32_t (*short_message)(void* handle, std::uint32_t message);            // midiOutShortMsg
    // midiOutPrepareHeader, midiOutLongMsg and midiOutUnprepareHeader of one system exclusive message.
    std::uint32_t (*long_message)(void* handle, const std::uint8_t* bytes, std::uint32_t size);
    std::uint32_t (*close)(void* handle);                                           // midiOutClose
    std::uint32_t (*error_text)(std::uint32_t error, char16_t* text, std::uint32_t chars);  // midiOutGetErrorTextW
};

// The output devices' names, or the reason in Chinese why there is none to list.
std::variant<std::vector<std::string>, std::string> winmm_output_ports(const WinMidiApi& api);

// Opens the device that `wanted` names (match_midi_port), or gives the reason in Chinese.
MidiOpen open_winmm_output(const WinMidiApi& api, const std::string& wanted);

}  // namespace velanto
