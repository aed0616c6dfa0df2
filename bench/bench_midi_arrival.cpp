// A real engine against the loopback room server runs, for every command, an OSC action and a
// MIDI control change to a receiver on a private JACK server (dummy driver, no sound hardware).
// MIDI arrival = the moment of the message's frame (jack_frames_to_time, JACK's clock brought
// onto the agent's clock by reading both together) minus the command's local firing moment; the
// OSC datagram's kernel receive stamp beside it, as bench_osc_arrival measures it. JACK hands a
// message to its receivers at the start of the next period, so the floor is one period (the
// server's -p frames over its rate; `--period FRAMES`, 256 by default at 48 kHz). Beside it the
// moment the receiver's process callback ran, which no message can precede.
// Then the send path alone: our MidiOutput::send (RtMidi) against the JACK ring buffer write
// that it wraps, the cost per call.
#include <QCoreApplication>

#include <jack/ringbuffer.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "agent/actions/command_actions.h"
#include "agent/actions/midi_output.h"
#include "agent/clock/timeutil.h"
#include "agent/protocol.h"
#include "bench_env.h"
#include "roomserver/roomserver.h"
#include "stats.h"
#include "support/engine_harness.h"
#include "support/jack_rig.h"
#include "support/udp_receiver.h"
#include "udp_stamps.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;
using velanto::bench::realtime_ms;
using velanto::bench::receive_stamp_ms;

namespace {

constexpr int DEFAULT_COMMANDS = 200;
constexpr double MIN_LEAD_MS = 30;
constexpr double MAX_LEAD_MS = 80;
constexpr double RECEIPT_TIMEOUT_S = 5;
constexpr int SEND_CALLS = 20000;
constexpr int SEND_BATCH = 400;  // well inside a JACK ring buffer between two periods

// The system's own call beneath RtMidi's JACK sender: a ring buffer that the process callback
// empties into the port at the start of the next period.
class RawJackSender {
public:
    explicit RawJackSender(const std::string& destination) {
        client_ = jack_client_open("bench-raw", JackNoStartServer, nullptr);
        if (!client_) return;
        ring_ = jack_ringbuffer_create(16384);
        port_ = jack_port_register(client_, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(client_, &RawJackSender::process, this);
        jack_activate(client_);
        jack_connect(client_, jack_port_name(port_), destination.c_str());
    }
    ~RawJackSender() {
        if (client_) jack_client_close(client_);
        if (ring_) jack_ringbuffer_free(ring_);
    }
    bool running() const { return client_ && port_; }
    void send(const std::uint8_t* bytes, std::size_t size) {
        const int n = static_cast<int>(size);
        jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(&n), sizeof n);
        jack_ringbuffer_write(ring_, reinterpret_cast<const char*>(bytes), size);
    }

private:
    static int process(jack_nframes_t frames, void* self) {
        auto* s = static_cast<RawJackSender*>(self);
        void* buffer = jack_port_get_buffer(s->port_, frames);
        jack_midi_clear_buffer(buffer);
        int n = 0;
        while (jack_ringbuffer_read_space(s->ring_) >= sizeof n) {
            jack_ringbuffer_peek(s->ring_, reinterpret_cast<char*>(&n), sizeof n);
            if (jack_ringbuffer_read_space(s->ring_) < sizeof n + static_cast<std::size_t>(n)) break;
            jack_ringbuffer_read_advance(s->ring_, sizeof n);
            if (auto* data = jack_midi_event_reserve(buffer, 0, static_cast<std::size_t>(n)))
                jack_ringbuffer_read(s->ring_, reinterpret_cast<char*>(data), static_cast<std::size_t>(n));
            else
                jack_ringbuffer_read_advance(s->ring_, static_cast<std::size_t>(n));
        }
        return 0;
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* port_ = nullptr;
    jack_ringbuffer_t* ring_ = nullptr;
};

template <class Send>
std::vector<double> time_calls(Send send, double period_ms) {
    std::vector<double> us;
    us.reserve(SEND_CALLS);
    for (int i = 0; i < SEND_CALLS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        send();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (i % SEND_BATCH == SEND_BATCH - 1)
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(3 * period_ms));
    }
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    int period = 256;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--period") == 0 && i + 1 < argc)
            period = std::atoi(argv[++i]);
        else
            rest.push_back(argv[i]);
    }
    int rest_count = static_cast<int>(rest.size());
    const bench::Args args = bench::parse_args(rest_count, rest.data(), DEFAULT_COMMANDS);
    const bench::QuietLog quiet;

    JackServer jack(period, /*realtime=*/true);
    if (!jack.running()) {
        std::fprintf(stderr, "%s\n", jack.error().c_str());
        return 1;
    }
    MidiReceiver desk("bench-rx");
    UdpReceiver receiver;
    const int on = 1;
    if (!desk.running() || !receiver.available() ||
        setsockopt(receiver.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        std::fprintf(stderr, "no JACK receiver or no loopback receiver with kernel time stamps\n");
        return 1;
    }
    const std::string osc = "osc://127.0.0.1:" + std::to_string(receiver.port()) + "/cue/go,i:1";
    const std::string midi = "midi:bench-rx:in/cc:1:7:100";

    RoomServer server;
    bench::prepare_server(server);
    auto o = bench::join_options(server);
    o.actions = std::make_shared<const CommandActions>(read_action_settings(Json{{"play", Json::array({osc, midi})}}));
    if (!o.actions->problems().empty()) {
        std::fprintf(stderr, "%s\n", o.actions->problems()[0].c_str());
        return 1;
    }
    RunningEngine run(std::move(o), EngineTimings{});
    if (!run.events.wait_for_count("clock_sample", DENSE_SYNC_SAMPLES, 10)) {
        std::fprintf(stderr, "no clock estimate after the dense burst\n");
        return 1;
    }

    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> lead(MIN_LEAD_MS, MAX_LEAD_MS);
    std::vector<double> osc_stamps, midi_stamps, midi_seen;  // on the agent's clock
    for (int i = 0; i < args.count; ++i) {
        server.exec_command("midi-" + std::to_string(i), CMD_PLAY, lead(rng));
        const double stamp = receive_stamp_ms(receiver.fd(), 2000);
        const auto arrived = desk.wait_for(static_cast<std::size_t>(i) + 1, 2000);
        const double real_minus_agent = realtime_ms() - now_ms();
        const double jack_minus_agent = static_cast<double>(jack_get_time()) / 1000.0 - now_ms();
        if (stamp < 0 || arrived.size() != static_cast<std::size_t>(i) + 1 ||
            !server.wait_for_count(CMD_RECEIPT, static_cast<std::size_t>(i) + 1, RECEIPT_TIMEOUT_S)) {
            std::fprintf(stderr, "command %d: datagram %s, MIDI messages %zu, receipt %s\n", i,
                         stamp < 0 ? "missing" : "ok", arrived.size(),
                         server.received_of(CMD_RECEIPT).size() > static_cast<std::size_t>(i) ? "ok" : "missing");
            return 1;
        }
        osc_stamps.push_back(stamp - real_minus_agent);
        midi_stamps.push_back(static_cast<double>(arrived.back().at_us) / 1000.0 - jack_minus_agent);
        midi_seen.push_back(static_cast<double>(arrived.back().seen_us) / 1000.0 - jack_minus_agent);
    }
    run.events.wait_for_count("command_scheduled", static_cast<std::size_t>(args.count), RECEIPT_TIMEOUT_S);
    std::map<std::string, double> local_fire;
    for (const auto& r : run.events.of("command_scheduled"))
        local_fire[r["command_id"].get<std::string>()] = r["local_fire"].get<double>();
    std::vector<double> osc_us, midi_us, seen_us;
    for (std::size_t i = 0; i < osc_stamps.size(); ++i) {
        const double moment = local_fire["midi-" + std::to_string(i)];
        osc_us.push_back((osc_stamps[i] - moment) * 1000.0);
        midi_us.push_back((midi_stamps[i] - moment) * 1000.0);
        seen_us.push_back((midi_seen[i] - moment) * 1000.0);
    }
    const auto before = [](const std::vector<double>& v) {
        return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](double x) { return x < 0; }));
    };

    std::printf("MIDI arrival: %zu cues %.0f-%.0f ms ahead, one at a time; JACK dummy driver, %d frames at 48 kHz "
                "(period %.3f ms: the floor of MIDI arrival)\n",
                midi_us.size(), MIN_LEAD_MS, MAX_LEAD_MS, period, jack.period_ms());
    bench::print_header("us");
    bench::print_row("OSC datagram stamp - local_fire", osc_us, 1);
    bench::print_row("MIDI frame time - local_fire", midi_us, 1);
    bench::print_row("MIDI receiver callback - local_fire", seen_us, 1);
    // A message sent while JACK's process callback is late for its period is stamped with that
    // period's start: the earliest arrival shows how late the server's own wake-ups came.
    std::printf("before the moment: OSC %zu, MIDI frame %zu, MIDI callback %zu of %zu (earliest MIDI frame %.1f us); "
                "MIDI frames later than one period + 0.2 ms: %zu\n",
                before(osc_us), before(midi_us), before(seen_us), midi_us.size(),
                *std::min_element(midi_us.begin(), midi_us.end()),
                static_cast<std::size_t>(std::count_if(midi_us.begin(), midi_us.end(), [&](double v) {
                    return v > jack.period_ms() * 1000.0 + 200.0;
                })));

    // The send path alone: the same control change, through RtMidi and through the ring buffer.
    const std::vector<std::uint8_t> message{0xb0, 7, 100};
    MidiOpen opened = open_midi_output("bench-rx:in");
    RawJackSender raw("bench-rx:in");
    if (!std::holds_alternative<std::unique_ptr<MidiOutput>>(opened) || !raw.running()) {
        std::fprintf(stderr, "cannot open the send-path senders\n");
        return 1;
    }
    MidiOutput& ours = *std::get<std::unique_ptr<MidiOutput>>(opened);
    const auto rtmidi = time_calls([&] { ours.send(message.data(), message.size()); }, jack.period_ms());
    const auto ring = time_calls([&] { raw.send(message.data(), message.size()); }, jack.period_ms());
    std::printf("\nsend path, %d calls each\n", SEND_CALLS);
    bench::print_header("us");
    bench::print_row("MidiOutput::send (RtMidi, JACK)", rtmidi, 2);
    bench::print_row("jack_ringbuffer_write (by hand)", ring, 2);
    if (args.json) {
        bench::Summary summary("midi_arrival");
        summary.add("OSC datagram stamp - local_fire", "us", osc_us);
        summary.add("MIDI frame time - local_fire", "us", midi_us);
        summary.add("MIDI receiver callback - local_fire", "us", seen_us);
        summary.add("MidiOutput::send (RtMidi, JACK)", "us", rtmidi);
        summary.add("jack_ringbuffer_write (by hand)", "us", ring);
        summary.print();
    }
    return 0;
}
