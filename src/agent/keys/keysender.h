#pragma once
// KeySender: presses a key (Space unless told otherwise) in the foreground application through the system's own input
// injection, and checks once at start-up that this works. Any number of fire threads may press
// at once: the key sender keeps no state, and the Linux injector serialises its presses on the
// one X connection of the process.

#include <memory>
#include <string>

#include "agent/keys/keypresser.h"
#include "agent/keys/keysender_errors.h"
#include "agent/keys/keysender_injector.h"

namespace velanto {

struct KeyCheckResult {
    bool passed;
    std::string explanation;
};

class KeySender final : public KeyPresser {
public:
    // Uses this system's injector. Throws KeySendError on a system other than Windows, macOS
    // and Linux, in dry-run mode too. Any thread.
    explicit KeySender(bool dry_run = false);
    // Same, with the injector given (tests pass one that reaches fake system calls).
    KeySender(bool dry_run, std::shared_ptr<KeyInjector> injector);

    bool dry_run() const { return dry_run_; }

    // Fire threads. Does nothing in dry-run mode; otherwise lets the injector's error through.
    void press(const KeyChord& chord) override;

    // UI thread, start-up. Presses Space once for real (not in dry-run mode) and says in words
    // whether that worked; never throws for a failed press.
    KeyCheckResult check();

private:
    const bool dry_run_;
    const std::shared_ptr<KeyInjector> injector_;
};

// The injector of the system named by `platform` (see platform_id()), or null where there is
// none. The only place that chooses by system.
std::shared_ptr<KeyInjector> system_key_injector(const std::string& platform);

}  // namespace velanto
