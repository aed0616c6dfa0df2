// The action reader: a text from the settings file or the probe's command line. A text it
// accepts must be written back into a text that reads as the same action, and that datagram, MIDI
// message or chord must be one the sender can carry; a refused text has a reason.
#include "agent/actions/action.h"
#include "agent/actions/osc_message.h"
#include "fuzz_support.h"

using namespace velanto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ActionRead read = read_action(fuzz::as_text(data, size));
    if (!read.ok()) {
        fuzz::require(!read.error().empty(), "a refused text has a reason");
        return 0;
    }
    const std::string text = action_text(read.action());
    const ActionRead again = read_action(text);
    fuzz::require(again.ok(), "a written action reads back");
    fuzz::require(again.action() == read.action(), "a written action reads back unchanged");
    fuzz::require(action_text(again.action()) == text, "the written form is stable");
    if (const auto* osc = std::get_if<OscAction>(&read.action())) {
        const auto datagram = encode_osc(*osc);
        fuzz::require(datagram.size() % 4 == 0, "an OSC message is a whole number of 4-byte words");
        fuzz::require(datagram.size() <= 2 * ACTION_TEXT_MAX_BYTES, "an OSC message stays small");
        fuzz::require(osc->address.front() == '/', "an OSC address starts with a slash");
    } else if (const auto* midi = std::get_if<MidiAction>(&read.action())) {
        // One status byte, then data bytes below 0x80; show control framed by F0 ... F7 within
        // the 128 bytes a show control message may take.
        const auto bytes = midi_bytes(*midi);
        fuzz::require(!bytes.empty() && bytes.front() >= 0x80, "a MIDI message starts with a status byte");
        const bool sysex = bytes.front() == 0xf0;
        fuzz::require(!sysex || (bytes.back() == 0xf7 && bytes.size() <= 128), "show control is framed and short");
        for (std::size_t i = 1; i + (sysex ? 1 : 0) < bytes.size(); ++i)
            fuzz::require(bytes[i] < 0x80, "MIDI data bytes stay below 0x80");
        const auto release = midi_release_bytes(*midi);
        fuzz::require(release.empty() || (release[0] & 0xf0) == 0x80, "only a note has a release, a note off");
        fuzz::require(!midi->port.empty() && midi->port.size() <= MIDI_PORT_MAX_BYTES, "a port is named");
    } else {
        fuzz::require(std::get<KeyChord>(read.action()).key < key_count(), "a chord names a key of the table");
    }
    return 0;
}
