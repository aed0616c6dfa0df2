#pragma once
// What each command does at its moment. The settings' "actions" object maps "play", "pause" and
// "test" to lists of action texts; a command without a list of its own, and every other command
// word, presses Space. The lists are read once (read_action_settings) and prepared at each join
// (CommandActions): every OSC socket opened and its destination looked up then, every MIDI port
// opened then, never at the moment.

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent/actions/action.h"
#include "agent/actions/udp_destination.h"
#include "agent/json/json.h"
#include "agent/keys/keypresser.h"
#include "agent/protocol.h"

namespace velanto {

class MidiOutput;
class UdpSocket;

inline constexpr auto ACTION_COMMANDS = VALID_COMMANDS;  // the command words that may have actions
inline constexpr std::size_t ACTIONS_PER_COMMAND_MAX = 8;

struct ActionSettings {
    // Per entry of ACTION_COMMANDS; empty: the command presses Space.
    std::array<std::vector<Action>, ACTION_COMMANDS.size()> lists;
    // One Chinese line per entry that was ignored, for the log.
    std::vector<std::string> problems;
};

// Reads the settings' "actions" value (absent, null or an object of lists of texts). An invalid
// entry is reported in `problems` and left out; the rest is kept. Any thread.
ActionSettings read_action_settings(const Json& actions);

// The list's texts as the settings file holds them.
Json action_list_json(const std::vector<Action>& list);

// One OSC action ready to go: its datagram encoded, its socket open, or the reason why not. A
// numeric address is opened at once; a name waits for the join's look-up (look_up).
class PreparedOsc {
public:
    explicit PreparedOsc(const OscAction& action);
    ~PreparedOsc();
    // Sends the datagram; throws ActionError with the reason kept from preparing, or the system's.
    // Any thread, several at once; no allocation when it succeeds.
    void send() const;
    // Takes a look-up's answer for this action's host and port: a new address gets a socket of
    // its own, which later sends use; a failed look-up keeps an address found before. Returns the
    // problem when it is a new one. One caller at a time (CommandActions::look_up).
    std::optional<std::string> take(const std::variant<UdpDestination, std::string>& answer);
    // The reason no datagram can go, once a look-up has settled it.
    std::optional<std::string> problem() const;
    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }

private:
    std::optional<std::string> set_problem(std::string problem);  // under mutex_

    std::string host_;
    std::uint16_t port_;
    std::vector<std::uint8_t> datagram_;
    std::atomic<const UdpSocket*> socket_{nullptr};  // the one sends use
    mutable std::mutex mutex_;
    // Every socket opened: a send may still use an earlier one. A few addresses a name moves
    // between reuse theirs.
    std::vector<std::unique_ptr<UdpSocket>> opened_;
    std::string problem_;  // why socket_ is null, or why the look-up failed
    bool settled_ = false;
};

// One MIDI action ready to go: its bytes encoded and its port open, or the reason why not.
class PreparedMidi {
public:
    PreparedMidi(const MidiAction& action, std::shared_ptr<MidiOutput> port, std::string problem);
    // Sends the message (a note's note on); throws ActionError with the reason kept from
    // preparing, or the system's. Any thread; no allocation when it succeeds.
    void send() const;
    // After the moment: the reason the message cannot have arrived (its port vanished), if so.
    std::optional<std::string> gone() const;
    // A note's note off; the reason when it could not go. Nothing for other messages.
    std::optional<std::string> release() const;
    bool is_note() const { return !release_.empty(); }
    // Why nothing can be sent, set at preparing; empty when the port is open.
    const std::string& problem() const { return problem_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::uint8_t> release_;
    std::shared_ptr<MidiOutput> port_;  // shared by every action on the same port
    std::string problem_;
};

// One action of a command, prepared: its OSC message with the socket, its MIDI message with the
// port, or its key chord.
struct PreparedAction {
    std::string text;  // as the settings file holds it ("key:space" for the built-in Space)
    std::variant<KeyChord, std::unique_ptr<PreparedOsc>, std::unique_ptr<PreparedMidi>> what;
};

// One command's actions, prepared, in the settings' order.
struct PreparedList {
    std::vector<PreparedAction> actions;
    // The texts joined by ", " for the log; empty for the built-in Space.
    std::string text;

    // Whether any action presses a key. Any thread.
    bool presses_keys() const;
    // Whether any action plays a note, whose note off follows the moment. Any thread.
    bool holds_notes() const;
};

// An action that failed at the moment: its text and the failure.
struct ActionFailure {
    const std::string* action;
    std::exception_ptr error;
};

class CommandActions {
public:
    // The built-in Space for every command.
    CommandActions();
    // Prepares every action: numeric OSC addresses are opened now, names wait for look_up; MIDI
    // ports are opened now, each once (the machine's own MIDI service: brief, no network). A
    // destination or port that fails is kept with its reason, which its send reports at the
    // moment and problems() names.
    explicit CommandActions(const ActionSettings& settings);
    ~CommandActions();

    // The list a command word runs; any thread, no allocation.
    const PreparedList& for_command(const std::optional<std::string>& command) const;
    // One Chinese line per OSC destination or MIDI port that could not be prepared.
    std::vector<std::string> problems() const;
    bool has_osc() const;
    // Looks every OSC host up (again), each host once, all within `deadline_s`: at every join,
    // so that a name that moved or a receiver that restarted elsewhere is followed. Returns one
    // Chinese line per new problem. Blocks: never a fire thread. Any other thread; calls queue.
    std::vector<std::string> look_up(double deadline_s) const;

private:
    template <class F>
    void for_each_osc(F&& f) const;

    std::array<std::unique_ptr<PreparedList>, ACTION_COMMANDS.size()> lists_;
    mutable std::mutex look_up_mutex_;
    PreparedList space_;
};

// Runs a list at the moment: every OSC datagram first (they depend on nothing), then every MIDI
// message, then each key chord through `keys` (null: no key is pressed). A failure never stops
// the next action; each is added to `failures`. The success path allocates nothing.
void run_actions(const PreparedList& list, KeyPresser* keys, std::vector<ActionFailure>& failures);

// Soon after run_actions, before the receipt: a MIDI message whose port the system no longer
// lists cannot have arrived (an interface unplugged), and becomes a failure. Asks the system.
void confirm_actions(const PreparedList& list, std::vector<ActionFailure>& failures);

// The note offs of the list's notes; one Chinese line per note off that could not go.
std::vector<std::string> release_notes(const PreparedList& list);

// The receipt's detail for the failures: each named by its action, joined by "；". The built-in
// Space (a list without text) keeps the failure's own text.
std::string failure_detail(const PreparedList& list, const std::vector<ActionFailure>& failures);

}  // namespace velanto
