#pragma once
// Pressing keys on Windows, as logic that builds and runs everywhere: SendInput's records and
// calls come from the Windows binding (agent/desktop/user32.h), which tests fill with fakes.

#include "agent/desktop/user32.h"
#include "agent/keys/keysender_injector.h"

namespace velanto {

class WindowsKeyInjector final : public KeyInjector {
public:
    explicit WindowsKeyInjector(const WinInputApi& api) : api_(api) {}
    // Modifiers down, key down, key up, modifiers up in reverse, in one SendInput call; throws
    // KeySendError when fewer than all events went in. After a short injection the key-ups of
    // the key and the modifiers whose key-down went in are sent, so that none stays held.
    void send_chord(const KeyChord& chord) override;

private:
    const WinInputApi& api_;
};

}  // namespace velanto
