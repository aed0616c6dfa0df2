#pragma once
// A MIDI output port, opened when a command's actions are prepared (at the join) and written to at
// the moment. One implementation per system, chosen by the file's suffix; open_midi_output is the
// only way in.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace velanto {

class MidiOutput {
public:
    virtual ~MidiOutput() = default;
    // Sends one whole message; throws ActionError with the system's reason. Any thread, several at
    // once (each port serialises its own sends); allocates nothing when it succeeds.
    virtual void send(const std::uint8_t* bytes, std::size_t size) = 0;
    // Whether the system still lists the port: asked after the moment, for the receipt. Any thread.
    virtual bool present() = 0;
    // The port's name as the system lists it.
    virtual const std::string& name() const = 0;
};

using MidiOpen = std::variant<std::unique_ptr<MidiOutput>, std::string>;

// Opens the output port that `wanted` names (see match_midi_port), or gives the reason in Chinese
// why none can be opened. Talks to the system's MIDI service: a join's thread, never a fire thread.
MidiOpen open_midi_output(const std::string& wanted);

// The output ports' names, or the reason in Chinese why the system has no MIDI service. For the
// probe and the window's hints.
std::variant<std::vector<std::string>, std::string> midi_output_ports();

// Which of `names` a written port name means: the one equal to it without regard to case, else
// the only one it begins (a prefix is enough when unique); otherwise the reason in Chinese.
std::variant<std::size_t, std::string> match_midi_port(const std::vector<std::string>& names,
                                                       const std::string& wanted);

}  // namespace velanto
