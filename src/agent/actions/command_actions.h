#pragma once
// What each command does at its moment. The settings' "actions" object maps "play", "pause" and
// "test" to lists of action texts; a command without a list of its own, and every other command
// word, presses Space. The lists are read once (read_action_settings) and prepared at each join
// (CommandActions): every OSC socket opened and its destination looked up then, never at the
// moment.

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

// One action of a command, prepared: its OSC message with the socket, or its key chord.
struct PreparedAction {
    std::string text;  // as the settings file holds it ("key:space" for the built-in Space)
    std::variant<KeyChord, std::unique_ptr<PreparedOsc>> what;
};

// One command's actions, prepared, in the settings' order.
struct PreparedList {
    std::vector<PreparedAction> actions;
    // The texts joined by ", " for the log; empty for the built-in Space.
    std::string text;

    // Whether any action presses a key. Any thread.
    bool presses_keys() const;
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
    // Prepares every action: numeric OSC addresses are opened now, names wait for look_up. Never
    // blocks. A destination that fails is kept with its reason, which its send reports at the
    // moment and problems() names.
    explicit CommandActions(const ActionSettings& settings);
    ~CommandActions();

    // The list a command word runs; any thread, no allocation.
    const PreparedList& for_command(const std::optional<std::string>& command) const;
    // One Chinese line per OSC destination that could not be prepared.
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

// Runs a list at the moment: every OSC datagram first (they depend on nothing), then each key
// chord through `keys` (null: no key is pressed). A failure never stops the next action; each
// is added to `failures`. The success path allocates nothing.
void run_actions(const PreparedList& list, KeyPresser* keys, std::vector<ActionFailure>& failures);

// The receipt's detail for the failures: each named by its action, joined by "；". The built-in
// Space (a list without text) keeps the failure's own text.
std::string failure_detail(const PreparedList& list, const std::vector<ActionFailure>& failures);

}  // namespace velanto
