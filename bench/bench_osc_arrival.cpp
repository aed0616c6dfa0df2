// A real engine against the loopback room server runs an OSC action for every command; a UDP
// receiver on loopback takes each datagram with the kernel's receive time stamp
// (SO_TIMESTAMPNS). Arrival = that stamp minus the command's local firing moment, the stamp
// brought onto the agent's clock by reading both clocks together right after.
// Then the send path alone: our sendto of the prepared datagram against liblo's
// lo_send_message to the same receiver (when built with liblo), the cost per call.
#include <QCoreApplication>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef VELANTO_BENCH_LIBLO
#include <lo/lo.h>
#endif

#include "agent/actions/command_actions.h"
#include "agent/actions/osc_message.h"
#include "agent/actions/udp_socket.h"
#include "agent/clock/timeutil.h"
#include "agent/protocol.h"
#include "bench_env.h"
#include "roomserver/roomserver.h"
#include "stats.h"
#include "udp_stamps.h"
#include "support/engine_harness.h"
#include "support/udp_receiver.h"

using namespace velanto;
using namespace velanto::fixture;
using namespace velanto::roomserver;
using velanto::bench::realtime_ms;
using velanto::bench::receive_stamp_ms;

namespace {

constexpr int DEFAULT_COMMANDS = 200;
// Each command is awaited before the next goes out, so the leads add up: 200 commands at a mean of
// 55 ms take at least about 11 s.
constexpr double MIN_LEAD_MS = 30;
constexpr double MAX_LEAD_MS = 80;
constexpr double RECEIPT_TIMEOUT_S = 5;
constexpr int SEND_CALLS = 20000;

// Empties the socket without blocking: once nothing is queued, recv returns -1 and the loop ends.
// An empty datagram returns 0 and doesn't stop it.
void drain(int fd) {
    char data[2048];
    while (recv(fd, data, sizeof data, MSG_DONTWAIT) >= 0) {}
}

// Returns one duration in microseconds per call. `fd` is the receiving end of whatever `send`
// sends to; it is emptied between calls, outside the timed span.
template <class Send>
std::vector<double> time_calls(Send send, int fd) {
    std::vector<double> us;
    us.reserve(SEND_CALLS);
    for (int i = 0; i < SEND_CALLS; ++i) {
        const auto start = std::chrono::steady_clock::now();
        send();
        // The end time is read while the argument is evaluated, so storing the result is not
        // counted.
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        if (i % 64 == 63) drain(fd);  // the receive buffer never fills
    }
    // 20000 calls are 312 rounds of 64 and 32 more; those last 32 are cleared here, so the next
    // series starts with an empty queue.
    drain(fd);
    return us;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bench::Args args = bench::parse_args(argc, argv, DEFAULT_COMMANDS);
    const bench::QuietLog quiet;

    UdpReceiver receiver;
    const int on = 1;
    // Set before any command goes out, so that every datagram read later carries a stamp.
    if (!receiver.available() || setsockopt(receiver.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
        std::fprintf(stderr, "no loopback receiver with kernel time stamps\n");
        return 1;
    }
    const std::string target = "osc://127.0.0.1:" + std::to_string(receiver.port()) + "/cue/go,i:1";

    RoomServer server;
    bench::prepare_server(server);
    auto o = bench::join_options(server);
    o.actions = std::make_shared<const CommandActions>(read_action_settings(Json{{"play", Json::array({target})}}));
    // Declared after `server` and `receiver`, so it is destroyed before them: the engine never
    // outlives the server it joined.
    RunningEngine run(std::move(o), EngineTimings{});
    // The first command may lead by only 30 ms, so the clock estimate has to stand before any is
    // sent.
    if (!run.events.wait_for_count("clock_sample", DENSE_SYNC_SAMPLES, 10)) {
        std::fprintf(stderr, "no clock estimate after the dense burst\n");
        return 1;
    }

    std::mt19937 rng(std::random_device{}());
    std::uniform_real_distribution<double> lead(MIN_LEAD_MS, MAX_LEAD_MS);
    std::vector<double> stamps;  // on the agent's clock
    for (int i = 0; i < args.count; ++i) {
        server.exec_command("osc-" + std::to_string(i), CMD_PLAY, lead(rng));
        const double stamp = receive_stamp_ms(receiver.fd(), 2000);
        // Wall clock minus agent's clock, read anew for each command so that drift between the two
        // doesn't build up over the run. With the wall at 5003 and the agent at 5000 it is 3, and
        // a stamp of 5002 becomes 4999.
        const double clocks = realtime_ms() - now_ms();
        // The receipt count runs over the whole session, hence i + 1. Waiting for it keeps
        // commands from overlapping, so the datagram just read belongs to command i.
        if (stamp < 0 || !server.wait_for_count(CMD_RECEIPT, static_cast<std::size_t>(i) + 1, RECEIPT_TIMEOUT_S)) {
            std::fprintf(stderr, "no datagram or no receipt for command %d\n", i);
            return 1;
        }
        stamps.push_back(stamp - clocks);
    }
    run.events.wait_for_count("command_scheduled", static_cast<std::size_t>(args.count), RECEIPT_TIMEOUT_S);
    // Keyed by command id, so the order of the events doesn't matter; the ids must match those
    // given to exec_command.
    std::map<std::string, double> local_fire;
    for (const auto& r : run.events.of("command_scheduled"))
        local_fire[r["command_id"].get<std::string>()] = r["local_fire"].get<double>();
    // Milliseconds to microseconds: a stamp 0.12 ms after local_fire gives 120, and a negative
    // value means the datagram came early.
    std::vector<double> arrival_us;
    for (int i = 0; i < static_cast<int>(stamps.size()); ++i)
        arrival_us.push_back((stamps[i] - local_fire["osc-" + std::to_string(i)]) * 1000.0);

    std::printf("OSC arrival: %zu cues %.0f-%.0f ms ahead, one at a time, loopback, kernel receive stamps\n",
                arrival_us.size(), MIN_LEAD_MS, MAX_LEAD_MS);
    bench::print_header("us");
    bench::print_row("datagram stamp - local_fire", arrival_us, 1);
    std::printf("before the moment: %zu of %zu\n",
                static_cast<std::size_t>(std::count_if(arrival_us.begin(), arrival_us.end(), [](double v) { return v < 0; })),
                arrival_us.size());

    // The send path alone, the same datagram to the same receiver.
    OscAction osc;
    // Must stay in step with `target` above, which spells the same message as text.
    osc.host = "127.0.0.1";
    osc.port = static_cast<std::uint16_t>(receiver.port());
    osc.address = "/cue/go";
    osc.args.push_back(OscArg{'i', 1, 0, {}});
    // Encoded once, and the address resolved once, so the timed call holds nothing but the send.
    const std::vector<std::uint8_t> datagram = encode_osc(osc);
    const UdpSocket socket(resolve_udp(osc.host, osc.port));
    const auto ours = time_calls([&] { socket.send(datagram.data(), datagram.size()); }, receiver.fd());
    std::printf("\nsend path, %d calls each\n", SEND_CALLS);
    bench::print_header("us");
    bench::print_row("prepared datagram, connected send", ours, 2);
#ifdef VELANTO_BENCH_LIBLO
    lo_address address = lo_address_new("127.0.0.1", std::to_string(receiver.port()).c_str());
    // lo_send builds and serialises the message on every call, so this figure includes encoding,
    // which ours leaves out.
    const auto liblo = time_calls([&] { lo_send(address, "/cue/go", "i", 1); }, receiver.fd());
    lo_address_free(address);
    bench::print_row("liblo lo_send", liblo, 2);
#endif
    if (args.json) {
        bench::Summary summary("osc_arrival");
        summary.add("datagram stamp - local_fire", "us", arrival_us);
        summary.add("prepared datagram, sendto", "us", ours);
#ifdef VELANTO_BENCH_LIBLO
        summary.add("liblo lo_send", "us", liblo);
#endif
        summary.print();
    }
    return 0;
}
