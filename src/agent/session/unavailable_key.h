#pragma once
// Stands in for the key sender on a system where key presses cannot be injected: every press
// fails with the reason the real one gave, so each receipt honestly reports "error".

#include <string>

#include "agent/keys/keypresser.h"

namespace velanto {

class UnavailableKeySender final : public KeyPresser {
public:
    explicit UnavailableKeySender(std::string reason) : reason_(std::move(reason)) {}
    // Any thread. Always throws KeySendError with the reason.
    void press(const KeyChord&) override;

private:
    const std::string reason_;
};

}  // namespace velanto
