#pragma once
// One action of a command, read from its text: a key chord ("key:ctrl+right"), an OSC message
// over UDP ("osc://10.0.0.5:7000/cue/fire,i:3,s:intro") or a MIDI message to an output port
// ("midi:USB MIDI/msc:1:lighting:go:1.5"). The texts come from a hand-edited
// settings file and the probe's command line, so the reader accepts nothing it cannot send.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/actions/midi_action.h"
#include "agent/keys/key_chord.h"

namespace velanto {

inline constexpr std::size_t ACTION_TEXT_MAX_BYTES = 1024;
inline constexpr std::size_t OSC_MAX_ARGS = 16;

struct OscArg {
    char type = 'i';  // 'i' int32, 'f' float32, 's' string
    std::int32_t i = 0;
    float f = 0;
    std::string s;
    friend bool operator==(const OscArg&, const OscArg&) = default;
};

struct OscAction {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
    std::uint16_t port = 0;
    std::string address;  // "/cue/fire"
    std::vector<OscArg> args;
    friend bool operator==(const OscAction&, const OscAction&) = default;
};

using Action = std::variant<KeyChord, OscAction, MidiAction>;

// The action a text names, or the reason in Chinese why it names none. Blanks around the text
// are ignored; "key:" names and modifiers are read without regard to case.
struct ActionRead {
    std::variant<Action, std::string> result;
    bool ok() const { return result.index() == 0; }
    const Action& action() const { return std::get<0>(result); }
    const std::string& error() const { return std::get<1>(result); }
};
ActionRead read_action(std::string_view text);

// The action's text in the form the reader takes back: read_action(action_text(a)) gives a.
std::string action_text(const Action& action);

inline bool is_key(const Action& action) { return action.index() == 0; }

}  // namespace velanto
