// Stand-in for ApplicationServices' accessibility test, answering as the "trusted" knob says.
#include <string>

#include "fake_macos.h"

extern "C" {

unsigned char AXIsProcessTrusted() {
    const int answer = velanto_fake_knob("trusted");
    velanto_fake_note(("AXIsProcessTrusted() = " + std::to_string(answer)).c_str());
    return static_cast<unsigned char>(answer);
}

unsigned char AXIsProcessTrustedWithOptions(const void* options) {
    const int answer = velanto_fake_knob("trusted");
    velanto_fake_note(("AXIsProcessTrustedWithOptions(" +
                       std::string(velanto_fake_describe(options)) +
                       ") = " + std::to_string(answer))
                          .c_str());
    return static_cast<unsigned char>(answer);
}

}  // extern "C"
