/*
 * Carries a command's actions from the settings to the wire. read_action_settings collects valid
 * actions and problem texts; CommandActions then encodes the messages and opens the MIDI ports
 * ahead of time, and look_up finds the addresses of named OSC hosts. run_actions performs a
 * prepared list, confirm_actions then adds MIDI ports that have vanished, and failure_detail words
 * the result. Sending throws ActionError, which run_actions gathers so that one failed action does
 * not stop the others. Sends may run beside a look-up, since the current socket is an atomic
 * pointer.
 */
#include "agent/actions/command_actions.h"

#include <chrono>
#include <map>
#include <utility>

#include "agent/actions/action_error.h"
#include "agent/actions/destination_lookup.h"
#include "agent/actions/midi_output.h"
#include "agent/actions/osc_message.h"
#include "agent/actions/udp_socket.h"
#include "agent/log/shown_text.h"
#include "agent/text/exception_text.h"

namespace velanto {

namespace {

// Matches the exact spelling. The index also selects the command's place in settings.lists and in
// lists_, so the three must keep the same order.
int command_index(const std::string& command) {
    for (std::size_t i = 0; i < ACTION_COMMANDS.size(); ++i)
        if (command == ACTION_COMMANDS[i]) return static_cast<int>(i);
    return -1;
}

}  // namespace

ActionSettings read_action_settings(const Json& actions) {
    ActionSettings settings;
    // An absent setting is no problem: all lists stay empty, and every command falls back to
    // space.
    if (actions.is_null()) return settings;
    if (!actions.is_object()) {
        settings.problems.push_back("设置项 actions 不是对象，已忽略，所有指令按空格");
        return settings;
    }
    for (const auto& [command, value] : actions.items()) {
        const int index = command_index(command);
        const std::string where = "设置项 actions." + shown_text(command, 40);
        if (index < 0) {
            settings.problems.push_back(where + " 不是可用的指令（play、pause、test），已忽略");
            continue;
        }
        if (!value.is_array()) {
            settings.problems.push_back(where + " 不是动作列表，已忽略");
            continue;
        }
        auto& list = settings.lists[index];
        for (const Json& item : value) {
            if (!item.is_string()) {
                settings.problems.push_back(where + " 中有一项不是文字，已忽略");
                continue;
            }
            // Read before the limit is tested, so a faulty text is reported as faulty even when
            // the list is full, and takes up no place. The first valid action beyond the limit
            // ends the list with a single message.
            const ActionRead read = read_action(item.get_ref<const std::string&>());
            if (!read.ok()) {
                settings.problems.push_back(where + " 中的动作已忽略: " + read.error());
            } else if (list.size() == ACTIONS_PER_COMMAND_MAX) {
                settings.problems.push_back(where + " 的动作超过 " + std::to_string(ACTIONS_PER_COMMAND_MAX) +
                                             " 个，其余已忽略");
                break;
            } else {
                list.push_back(read.action());
            }
        }
    }
    // A command whose entries were all refused has an empty list here, which later means space,
    // just as if it had not been set.
    return settings;
}

Json action_list_json(const std::vector<Action>& list) {
    Json out = Json::array();
    for (const Action& action : list) out.push_back(action_text(action));
    return out;
}

// A numeric host is settled at once and needs no look-up. For a name, the text set here is what
// send() throws until the first answer arrives. The result of take() can be dropped, because
// problem() still reports it.
PreparedOsc::PreparedOsc(const OscAction& action)
    : host_(action.host), port_(action.port), datagram_(encode_osc(action)) {
    if (const auto numeric = numeric_udp(host_, port_))
        take(*numeric);
    else
        problem_ = "尚未解析 OSC 目标主机「" + host_ + "」";
}

PreparedOsc::~PreparedOsc() = default;

void PreparedOsc::send() const {
    // The acquire pairs with the release stores in take(), so a socket seen here is fully built.
    // Once there is one, sending takes no lock of this object; the mutex is needed only to read
    // problem_.
    if (const UdpSocket* socket = socket_.load(std::memory_order_acquire))
        return socket->send(datagram_.data(), datagram_.size());
    std::lock_guard lock(mutex_);
    throw ActionError(problem_);
}

// Applies one look-up answer and returns a text only when there is a new problem to report. A
// failed look-up leaves an earlier socket in use.
std::optional<std::string> PreparedOsc::take(const std::variant<UdpDestination, std::string>& answer) {
    std::lock_guard lock(mutex_);
    settled_ = true;
    if (const auto* failure = std::get_if<std::string>(&answer)) {
        // An address found before is likely still right: sends keep going there.
        if (socket_.load()) return set_problem(*failure + "（仍发往上次解析到的地址）");
        return set_problem(*failure);
    }
    const auto& destination = std::get<UdpDestination>(answer);
    // An address seen before gets its old socket back. Sockets are not closed when the address
    // changes, because a send on another thread may still hold the raw pointer; growing the vector
    // moves only the owning pointers.
    for (const auto& socket : opened_) {
        if (socket->destination() == destination) {
            socket_.store(socket.get(), std::memory_order_release);
            return set_problem({});
        }
    }
    // Bounds the sockets kept open: with eight addresses opened, a ninth is refused and sends stay
    // on the current one, while a return to any of the eight still works.
    constexpr std::size_t OPENED_MAX = 8;
    if (opened_.size() == OPENED_MAX) return set_problem("OSC 目标主机「" + host_ + "」的地址变动过于频繁，仍发往上次的地址");
    try {
        // If opening throws, nothing has been added and socket_ is unchanged, so sends go on to
        // the earlier address if there was one.
        opened_.push_back(std::make_unique<UdpSocket>(destination));
    } catch (const ActionError& e) {
        return set_problem(e.what());
    }
    socket_.store(opened_.back().get(), std::memory_order_release);
    return set_problem({});
}

// The caller holds mutex_. A problem is returned when it first appears, not while it repeats;
// clearing it returns nothing, but lets the same text be reported again later.
std::optional<std::string> PreparedOsc::set_problem(std::string problem) {
    if (problem == problem_) return std::nullopt;
    problem_ = std::move(problem);
    if (problem_.empty()) return std::nullopt;
    return problem_;
}

std::optional<std::string> PreparedOsc::problem() const {
    std::lock_guard lock(mutex_);
    // Before the first answer the host is merely not looked up yet, so the initial text is held
    // back here although send() would throw it.
    if (!settled_ || problem_.empty()) return std::nullopt;
    return problem_;
}

// A null port means opening failed, and problem then holds the reason that send() throws. The port
// is shared, so it lives as long as any action that uses it.
PreparedMidi::PreparedMidi(const MidiAction& action, std::shared_ptr<MidiOutput> port, std::string problem)
    : bytes_(midi_bytes(action)), release_(midi_release_bytes(action)), port_(std::move(port)),
      problem_(std::move(problem)) {}

void PreparedMidi::send() const {
    if (!port_) throw ActionError(problem_);
    port_->send(bytes_.data(), bytes_.size());
}

std::optional<std::string> PreparedMidi::gone() const {
    // Without a port send() has already thrown, so there is nothing more to tell.
    if (!port_ || port_->present()) return std::nullopt;
    return "MIDI 端口「" + port_->name() + "」已不存在（设备被拔出？），消息未送达；重新加入房间会再次打开它";
}

// Returns the failure as text instead of throwing. Nothing comes back both when the release was
// sent and when the message has none.
std::optional<std::string> PreparedMidi::release() const {
    if (!port_ || release_.empty()) return std::nullopt;
    try {
        port_->send(release_.data(), release_.size());
    } catch (const ActionError& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

CommandActions::CommandActions() : CommandActions(ActionSettings{}) {}

CommandActions::CommandActions(const ActionSettings& settings) {
    // One port per name written, whatever case it is written in; shared by its actions.
    std::map<std::string, std::pair<std::shared_ptr<MidiOutput>, std::string>> ports;
    // Opens a port at its first use, in the spelling met first, and remembers failures too, so
    // "USB MIDI" and "usb midi" lead to one attempt. The returned reference stays valid because a
    // map's entries do not move when others are added.
    const auto port_for = [&](const std::string& wanted) -> const auto& {
        std::string key = wanted;
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        auto it = ports.find(key);
        if (it != ports.end()) return it->second;
        MidiOpen opened = open_midi_output(wanted);
        if (auto* port = std::get_if<std::unique_ptr<MidiOutput>>(&opened))
            return ports.emplace(key, std::make_pair(std::shared_ptr<MidiOutput>(std::move(*port)), std::string()))
                .first->second;
        return ports.emplace(key, std::make_pair(nullptr, std::get<std::string>(opened))).first->second;
    };
    for (std::size_t i = 0; i < lists_.size(); ++i) {
        // The slot stays null, which for_command answers with space_.
        if (settings.lists[i].empty()) continue;
        auto list = std::make_unique<PreparedList>();
        list->actions.reserve(settings.lists[i].size());
        for (const Action& action : settings.lists[i]) {
            PreparedAction& prepared = list->actions.emplace_back();
            prepared.text = action_text(action);
            list->text += (list->text.empty() ? "" : ", ") + prepared.text;
            if (const auto* chord = std::get_if<KeyChord>(&action)) {
                prepared.what = *chord;
            } else if (const auto* midi = std::get_if<MidiAction>(&action)) {
                const auto& [port, problem] = port_for(midi->port);
                prepared.what = std::make_unique<PreparedMidi>(*midi, port, problem);
            } else {
                prepared.what = std::make_unique<PreparedOsc>(std::get<OscAction>(action));
            }
        }
        lists_[i] = std::move(list);
    }
    // The text of the list itself is left empty, unlike that of configured lists; failure_detail
    // relies on this to leave out the action's name.
    space_.actions.push_back({"key:space", SPACE_CHORD});
}

bool PreparedList::presses_keys() const {
    for (const PreparedAction& action : actions)
        if (std::holds_alternative<KeyChord>(action.what)) return true;
    return false;
}

bool PreparedList::holds_notes() const {
    for (const PreparedAction& action : actions)
        if (const auto* midi = std::get_if<std::unique_ptr<PreparedMidi>>(&action.what); midi && (*midi)->is_note())
            return true;
    return false;
}

CommandActions::~CommandActions() = default;

// No command, an unknown one and one without actions all give space. The reference points into
// this object and must not outlive it.
const PreparedList& CommandActions::for_command(const std::optional<std::string>& command) const {
    const int index = command ? command_index(*command) : -1;
    return index >= 0 && lists_[index] ? *lists_[index] : space_;
}

// The visitor gets a non-const PreparedOsc even from a const method, since constness does not pass
// through unique_ptr; look_up needs that to call take().
template <class F>
void CommandActions::for_each_osc(F&& f) const {
    for (const auto& list : lists_) {
        if (!list) continue;
        for (const PreparedAction& action : list->actions)
            if (const auto* osc = std::get_if<std::unique_ptr<PreparedOsc>>(&action.what)) f(action.text, **osc);
    }
}

// Lists what is wrong now, whereas look_up returns only what has newly gone wrong.
std::vector<std::string> CommandActions::problems() const {
    std::vector<std::string> out;
    for (const auto& list : lists_) {
        if (!list) continue;
        for (const PreparedAction& action : list->actions)
            if (const auto* midi = std::get_if<std::unique_ptr<PreparedMidi>>(&action.what); midi && !(*midi)->problem().empty())
                out.push_back("动作 " + action.text + " 不可用: " + (*midi)->problem());
    }
    for_each_osc([&](const std::string& text, const PreparedOsc& osc) {
        if (const auto problem = osc.problem()) out.push_back("动作 " + text + " 不可用: " + *problem);
    });
    return out;
}

bool CommandActions::has_osc() const {
    bool any = false;
    for_each_osc([&](const std::string&, const PreparedOsc&) { any = true; });
    return any;
}

std::vector<std::string> CommandActions::look_up(double deadline_s) const {
    // One look-up at a time. The deadline is computed after the lock is held, so waiting for an
    // earlier call does not use up the time.
    const std::lock_guard lock(look_up_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(deadline_s);
    // Actions with the same host and port share one answer, and so cost one query per call.
    std::map<std::pair<std::string, std::uint16_t>, std::variant<UdpDestination, std::string>> answers;
    std::vector<std::string> out;
    for_each_osc([&](const std::string& text, PreparedOsc& osc) {
        const auto key = std::make_pair(osc.host(), osc.port());
        auto it = answers.find(key);
        if (it == answers.end()) {
            // All hosts draw on one budget: with 2 s in total, a first query of 1.5 s leaves 0.5 s
            // for the next. The remainder can reach zero or below.
            const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
            it = answers.emplace(key, look_up_within(osc.host(), osc.port(), left.count())).first;
        }
        if (const auto problem = osc.take(it->second)) out.push_back("动作 " + text + " 不可用: " + *problem);
    });
    return out;
}

// Failures are appended in the order of the passes, not of the list. Each one points at the
// action's text, so the list must outlive them and stay unchanged.
void run_actions(const PreparedList& list, KeyPresser* keys, std::vector<ActionFailure>& failures) {
    // Three passes over a handful of records: every datagram, then every MIDI message, then the
    // keys, whose injection takes longest.
    for (const PreparedAction& action : list.actions) {
        const auto* osc = std::get_if<std::unique_ptr<PreparedOsc>>(&action.what);
        if (!osc) continue;
        try {
            (*osc)->send();
        } catch (...) {
            failures.push_back({&action.text, std::current_exception()});
        }
    }
    for (const PreparedAction& action : list.actions) {
        const auto* midi = std::get_if<std::unique_ptr<PreparedMidi>>(&action.what);
        if (!midi) continue;
        try {
            (*midi)->send();
        } catch (...) {
            failures.push_back({&action.text, std::current_exception()});
        }
    }
    // Without a presser the chords are skipped and not counted as failures.
    if (!keys) return;
    for (const PreparedAction& action : list.actions) {
        const auto* chord = std::get_if<KeyChord>(&action.what);
        if (!chord) continue;
        try {
            keys->press(*chord);
        } catch (...) {
            failures.push_back({&action.text, std::current_exception()});
        }
    }
}

// Call it after run_actions with the same list and the same failures, as it adds only what that
// run did not report.
void confirm_actions(const PreparedList& list, std::vector<ActionFailure>& failures) {
    for (const PreparedAction& action : list.actions) {
        const auto* midi = std::get_if<std::unique_ptr<PreparedMidi>>(&action.what);
        if (!midi) continue;
        bool failed = false;  // a message that failed is reported once
        // Compares addresses, not words, so two actions with the same text are told apart.
        for (const ActionFailure& failure : failures) failed = failed || failure.action == &action.text;
        if (failed) continue;
        if (auto reason = (*midi)->gone())
            failures.push_back({&action.text, std::make_exception_ptr(ActionError(std::move(*reason)))});
    }
}

// Tries every MIDI action even after one fails, and returns the problems as texts.
std::vector<std::string> release_notes(const PreparedList& list) {
    std::vector<std::string> out;
    for (const PreparedAction& action : list.actions)
        if (const auto* midi = std::get_if<std::unique_ptr<PreparedMidi>>(&action.what))
            if (auto problem = (*midi)->release()) out.push_back("动作 " + action.text + " 的音符关闭未发出: " + *problem);
    return out;
}

std::string failure_detail(const PreparedList& list, const std::vector<ActionFailure>& failures) {
    // A failure without words of its own adds none.
    if (list.text.empty()) return failures.empty() ? std::string() : exception_text(failures.front().error, "");
    std::string detail;
    // Two failures, the second without words, give "动作 A 失败: reason；动作 B 失败"; no failures give an
    // empty string.
    for (const ActionFailure& failure : failures) {
        if (!detail.empty()) detail += "；";
        const std::string text = exception_text(failure.error, "");
        detail += "动作 " + *failure.action + " 失败" + (text.empty() ? "" : ": " + text);
    }
    return detail;
}

}  // namespace velanto
