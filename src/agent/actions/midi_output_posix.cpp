// Systems without a MIDI sender of ours (macOS until its CoreMIDI sender is written): every MIDI
// action is refused at the join with this reason.
#include "agent/actions/midi_output.h"

namespace velanto {

namespace {
constexpr const char* NO_MIDI = "本系统的 MIDI 输出尚未支持";
}

MidiOpen open_midi_output(const std::string&) { return std::string(NO_MIDI); }

std::variant<std::vector<std::string>, std::string> midi_output_ports() { return std::string(NO_MIDI); }

}  // namespace velanto
