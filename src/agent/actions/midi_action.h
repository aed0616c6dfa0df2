#pragma once
// A MIDI action's text and bytes: "midi:PORT/note:1:60:100", "midi:PORT/pc:1:5",
// "midi:PORT/cc:1:7:127" and MIDI Show Control ("midi:PORT/msc:1:lighting:go:1.5:2"). PORT is an
// output port's name as the system lists it; it is matched when the port is opened, at the join.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velanto {

inline constexpr std::size_t MIDI_PORT_MAX_BYTES = 128;
inline constexpr std::size_t MSC_NUMBER_MAX_BYTES = 24;  // a cue, list or path number

enum class MidiKind : std::uint8_t { note, pc, cc, msc };

struct MidiAction {
    std::string port;
    MidiKind kind = MidiKind::note;
    // Channel messages: the channel as people write it (1–16) and the two data bytes (note and
    // velocity, program, controller and value).
    std::uint8_t channel = 1;
    std::uint8_t data1 = 0;
    std::uint8_t data2 = 0;
    // Show control: device id (127 reaches every device), command format, command byte, and the
    // cue, list and path as text ("1.5"), or the fire command's macro number in data1.
    std::uint8_t device = 0;
    std::uint8_t format = 0;
    std::uint8_t command = 0;
    std::string cue, list, path;
    friend bool operator==(const MidiAction&, const MidiAction&) = default;
};

// The part after "midi:", or the reason in Chinese why it names no message.
std::variant<MidiAction, std::string> read_midi(std::string_view text);

// The text after "midi:" that read_midi takes back.
std::string midi_text(const MidiAction& action);

// The message sent at the moment (a note's note on).
std::vector<std::uint8_t> midi_bytes(const MidiAction& action);

// A note's note off; empty for every other message.
std::vector<std::uint8_t> midi_release_bytes(const MidiAction& action);

}  // namespace velanto
