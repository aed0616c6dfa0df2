// The WinMM binding on Windows' own MIDI layer: devices listed through midiOutGetNumDevs and
// midiOutGetDevCapsW, and a port that is not there refused with the names there are. (Wine has
// no MIDI device to receive here; what each message becomes is tested against the stand-in table
// in tests/actions/test_midi_winmm.cpp.)
#include <string>
#include <variant>
#include <vector>

#include "agent/actions/midi_output.h"
#include "wintest.h"

using namespace velanto;

WINTEST(midi_output_lists_the_systems_devices_and_refuses_a_name_none_has) {
    const auto ports = midi_output_ports();
    CHECK(std::holds_alternative<std::vector<std::string>>(ports));
    const MidiOpen opened = open_midi_output("velanto-no-such-port");
    CHECK(opened.index() == 1);
    const std::string& reason = std::get<std::string>(opened);
    CHECK(reason.rfind("没有 MIDI 输出端口「velanto-no-such-port」", 0) == 0);
}
