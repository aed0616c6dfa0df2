// Windows: MIDI output through WinMM, its calls bound into the table that the portable logic
// (midi_output_winmm.cpp) runs on.
#include <windows.h>
#include <mmsystem.h>

#include <cstring>
#include <cwchar>

#include "agent/actions/midi_output_winmm.h"

namespace velanto {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert(MIDI_NAME_CHARS == MAXPNAMELEN && MIDI_ERROR_CHARS == MAXERRORLENGTH);

std::uint32_t device_count() { return midiOutGetNumDevs(); }

std::uint32_t device_name(std::uint32_t device, char16_t* name, std::uint32_t chars) {
    MIDIOUTCAPSW caps{};
    const MMRESULT result = midiOutGetDevCapsW(device, &caps, sizeof caps);
    if (result != MMSYSERR_NOERROR) return result;
    std::wcsncpy(reinterpret_cast<wchar_t*>(name), caps.szPname, chars);
    return 0;
}

std::uint32_t open(void** handle, std::uint32_t device) {
    HMIDIOUT out = nullptr;
    const MMRESULT result = midiOutOpen(&out, device, 0, 0, CALLBACK_NULL);
    *handle = out;
    return result;
}

std::uint32_t short_message(void* handle, std::uint32_t message) {
    return midiOutShortMsg(static_cast<HMIDIOUT>(handle), message);
}

std::uint32_t long_message(void* handle, const std::uint8_t* bytes, std::uint32_t size) {
    // The header and its buffer live until the system gives them back, below.
    char buffer[256];
    if (size > sizeof buffer) return MMSYSERR_INVALPARAM;
    std::memcpy(buffer, bytes, size);
    MIDIHDR header{};
    header.lpData = buffer;
    header.dwBufferLength = size;
    header.dwBytesRecorded = size;
    const auto out = static_cast<HMIDIOUT>(handle);
    MMRESULT result = midiOutPrepareHeader(out, &header, sizeof header);
    if (result != MMSYSERR_NOERROR) return result;
    result = midiOutLongMsg(out, &header, sizeof header);
    // A short system exclusive message: the driver is done with it within microseconds.
    while (midiOutUnprepareHeader(out, &header, sizeof header) == MIDIERR_STILLPLAYING) Sleep(0);
    return result;
}

std::uint32_t close(void* handle) { return midiOutClose(static_cast<HMIDIOUT>(handle)); }

std::uint32_t error_text(std::uint32_t error, char16_t* text, std::uint32_t chars) {
    return midiOutGetErrorTextW(error, reinterpret_cast<wchar_t*>(text), chars);
}

constexpr WinMidiApi WINMM{device_count, device_name, open, short_message, long_message, close, error_text};

}  // namespace

MidiOpen open_midi_output(const std::string& wanted) { return open_winmm_output(WINMM, wanted); }

std::variant<std::vector<std::string>, std::string> midi_output_ports() { return winmm_output_ports(WINMM); }

}  // namespace velanto
