// Linux: RtMidi over the ALSA sequencer and over JACK, whichever this machine has. Both are asked
// first whether they run at all, so that a machine without them gets a reason instead of the
// libraries' own lines on the standard error.
#include <RtMidi.h>
#include <jack/jack.h>
#include <unistd.h>

#include <mutex>

#include "agent/actions/action_error.h"
#include "agent/actions/midi_output.h"
#include "agent/log/logsetup.h"

namespace velanto {

namespace {

constexpr const char* CLIENT_NAME = "velanto";
constexpr const char* ALSA_SEQUENCER = "/dev/snd/seq";

// What RtMidi reports through its callback; it throws nothing once a callback is set.
struct Reported {
    // take() only ever sets this, so whoever wants the outcome of one call must clear it before
    // that call.
    bool failed = false;
    std::string text;
    // Static, because RtMidi takes a plain function and hands the object back as a pointer.
    // Everything but a debug warning counts as a failure, ordinary warnings included.
    static void take(RtMidiError::Type type, const std::string& text, void* self) {
        if (type == RtMidiError::DEBUG_WARNING) return;
        auto* reported = static_cast<Reported*>(self);
        reported->failed = true;
        reported->text = text;
    }
};

void jack_to_log(const char* message) { log_debug(std::string("JACK: ") + message); }

bool jack_running() {
    static std::once_flag quiet;
    // Must come before the first jack_client_open, whose messages would otherwise go to the
    // standard error.
    std::call_once(quiet, [] {
        jack_set_error_function(jack_to_log);
        jack_set_info_function(jack_to_log);
    });
    jack_status_t status{};
    // JackNoStartServer keeps the question from starting a server on a machine where none runs.
    // The client serves only as a probe and is closed at once.
    jack_client_t* client = jack_client_open(CLIENT_NAME, JackNoStartServer, &status);
    if (!client) return false;
    jack_client_close(client);
    return true;
}

// One MIDI service with its output ports.
struct Service {
    std::unique_ptr<RtMidiOut> out;
    // On the heap because RtMidi keeps its address: the Service is moved into the vector and later
    // into an RtMidiOutput, and the address must stay the same.
    std::unique_ptr<Reported> reported = std::make_unique<Reported>();
    std::vector<std::string> names;
};

// Opens a client for each service that runs and reads its port names. A service that fails is
// logged and left out, so one broken service does not hide the other; a reason comes back only
// when none is left.
std::variant<std::vector<Service>, std::string> services() {
    std::vector<Service> found;
    for (const RtMidi::Api api : {RtMidi::LINUX_ALSA, RtMidi::UNIX_JACK}) {
        if (api == RtMidi::LINUX_ALSA && access(ALSA_SEQUENCER, R_OK | W_OK) != 0) continue;
        if (api == RtMidi::UNIX_JACK && !jack_running()) continue;
        Service service;
        // No callback is set yet, so a failure to construct still arrives as an exception.
        try {
            service.out = std::make_unique<RtMidiOut>(api, CLIENT_NAME);
        } catch (const RtMidiError& e) {
            log_warning("MIDI 系统 " + RtMidi::getApiDisplayName(api) + " 不可用: " + e.getMessage());
            continue;
        }
        service.out->setErrorCallback(&Reported::take, service.reported.get());
        const unsigned count = service.out->getPortCount();
        for (unsigned i = 0; i < count; ++i) service.names.push_back(service.out->getPortName(i));
        // Covers the count and every name read above: one failed call drops the whole service, as
        // its list may be incomplete.
        if (service.reported->failed) {
            log_warning("MIDI 系统 " + RtMidi::getApiDisplayName(api) + " 不可用: " + service.reported->text);
            continue;
        }
        found.push_back(std::move(service));
    }
    if (found.empty()) return std::string("此电脑没有可用的 MIDI 系统（没有 ALSA 音序器，JACK 也未运行）");
    return found;
}

class RtMidiOutput final : public MidiOutput {
public:
    RtMidiOutput(Service service, std::string name)
        : out_(std::move(service.out)), reported_(std::move(service.reported)), name_(std::move(name)) {}

    void send(const std::uint8_t* bytes, std::size_t size) override {
        std::lock_guard lock(mutex_);
        // Without this, an earlier failure, perhaps one left by present(), would be thrown for a
        // message that went out.
        reported_->failed = false;
        out_->sendMessage(bytes, size);
        if (reported_->failed) throw ActionError("MIDI 端口「" + name_ + "」发送失败: " + reported_->text);
    }

    bool present() override {
        std::lock_guard lock(mutex_);
        // Searches by name, since a port's index can shift when others come or go.
        const unsigned count = out_->getPortCount();
        for (unsigned i = 0; i < count; ++i)
            if (out_->getPortName(i) == name_) return true;
        return false;
    }

    const std::string& name() const override { return name_; }

private:
    std::mutex mutex_;  // RtMidi's senders are not safe from two threads at once
    std::unique_ptr<RtMidiOut> out_;
    std::unique_ptr<Reported> reported_;  // written by the calls made under mutex_
    std::string name_;
};

}  // namespace

MidiOpen open_midi_output(const std::string& wanted) {
    auto found = services();
    if (auto* reason = std::get_if<std::string>(&found)) return std::move(*reason);
    auto& all = std::get<std::vector<Service>>(found);
    std::vector<std::string> names;
    for (const Service& service : all) names.insert(names.end(), service.names.begin(), service.names.end());
    const auto match = match_midi_port(names, wanted);
    if (const auto* reason = std::get_if<std::string>(&match)) return *reason;
    // An index into the joined names, which the loop turns back into a service and its own port
    // number. With 3 ALSA ports and 2 JACK ports, 4 passes ALSA, becomes 1 and means JACK's second
    // port.
    std::size_t index = std::get<std::size_t>(match);
    for (Service& service : all) {
        if (index >= service.names.size()) {
            index -= service.names.size();
            continue;
        }
        const std::string name = service.names[index];
        // Cleared so that the check after openPort sees only what happens from here on.
        service.reported->failed = false;
        // The list may have changed since it was read: open only the port of that name.
        if (service.out->getPortName(static_cast<unsigned>(index)) != name)
            return "MIDI 端口「" + name + "」刚刚消失或变动，请重新加入";
        service.out->openPort(static_cast<unsigned>(index), "out");
        if (service.reported->failed) return "无法打开 MIDI 端口「" + name + "」: " + service.reported->text;
        // The chosen service moves into the output together with its error report; the others are
        // closed when `found` goes out of scope.
        return std::make_unique<RtMidiOutput>(std::move(service), name);
    }
    return std::string("MIDI 端口列表已变动，请重新加入");
}

// Asks afresh at each call and closes its clients on return. The names come in the order
// open_midi_output matches against, ALSA before JACK.
std::variant<std::vector<std::string>, std::string> midi_output_ports() {
    auto found = services();
    if (auto* reason = std::get_if<std::string>(&found)) return std::move(*reason);
    std::vector<std::string> names;
    for (const Service& service : std::get<std::vector<Service>>(found))
        names.insert(names.end(), service.names.begin(), service.names.end());
    return names;
}

}  // namespace velanto
