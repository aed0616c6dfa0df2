// A crowded room: the room server (the real program, a child process) with N simulated agents
// (this process: each joins, sends a heartbeat every second and a clock request every 250 ms,
// answers every command with a receipt), the operator's live feed open, and one real agent (the
// probe, a child process) as the instrument. For each N: the real agent's clock round trips,
// its receipts, whether every agent answered every cue, the server's CPU and resident memory,
// the feed's bytes per second, and the server's own time over each clock request (arrival to
// the answer's send), which separates the server from the machine the simulated agents share.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTimer>
#include <QWebSocket>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "agent/json/json.h"
#include "agent/protocol.h"
#include "stats.h"

using namespace velanto;

namespace {

constexpr char ROOM[] = "CROWD1";

// Runs the event loop for `ms`, or until `done` holds.
bool pump(double ms, const std::function<bool()>& done = [] { return false; }) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

// A child program whose standard output is read line by line.
class Program {
  public:
    Program(const QString& path, const QStringList& args) {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            buffer_ += process_.readAllStandardOutput().toStdString();
            for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos; buffer_.erase(0, nl + 1))
                lines_.push_back(buffer_.substr(0, nl));
        });
        process_.setStandardErrorFile(QProcess::nullDevice());  // the probe logs every press it refuses
        process_.start(path, args);
        process_.waitForStarted(10000);
    }
    ~Program() {
        if (process_.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(2000);
    }
    void write_line(const std::string& line) { process_.write(QByteArray::fromStdString(line + "\n")); }
    // The first line from `from` on that holds `part`; empty when none came in time.
    std::string wait_line(const std::string& part, double timeout_ms, std::size_t from = 0) {
        std::string found;
        pump(timeout_ms, [&] {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].find(part) != std::string::npos) return found = lines_[i], true;
            return false;
        });
        return found;
    }
    const std::vector<std::string>& lines() const { return lines_; }
    qint64 pid() const { return process_.processId(); }

  private:
    QProcess process_;
    std::string buffer_;
    std::vector<std::string> lines_;
};

// The simulated agents: one WebSocket each, all driven by one timer on this thread.
class Crowd {
  public:
    Crowd(const std::string& ws_url, int n) {
        for (int i = 0; i < n; ++i) {
            auto ws = std::make_unique<QWebSocket>();
            QWebSocket* raw = ws.get();
            QObject::connect(raw, &QWebSocket::connected, [raw, i] {
                raw->sendTextMessage(QString::fromStdString(
                    Json{{"type", AGENT_JOIN}, {"proto", PROTO_VERSION}, {"room_code", ROOM},
                         {"nickname", "sim-" + std::to_string(i)}, {"build_version", "0.0.0"},
                         {"compensation_ms", 0}}.dump()));
            });
            QObject::connect(raw, &QWebSocket::textMessageReceived, [this, raw](const QString& text) {
                const Json msg = Json::parse(text.toStdString(), nullptr, false);
                if (!msg.is_object()) return;
                const std::string type = msg.value("type", "");
                if (type == AGENT_JOINED) ++joined_;
                if (type == CMD_EXEC)
                    raw->sendTextMessage(QString::fromStdString(
                        Json{{"type", CMD_RECEIPT}, {"command_id", msg["command_id"]}, {"status", "ok"},
                             {"detail", ""}, {"fired_at", msg["at"]}}.dump()));
            });
            sockets_.push_back(std::move(ws));
        }
        // Opened a few at a time, as machines switched on across a venue.
        for (int i = 0; i < n; ++i)
            QTimer::singleShot(i / 20 * 50, [this, i, url = QString::fromStdString(ws_url)] { sockets_[i]->open(QUrl(url)); });
        QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
        timer_.start(TICK_MS);
    }
    int joined() const { return joined_; }

  private:
    // Agents on a network are not in step: each tick sends for a slice of them only.
    static constexpr int TICK_MS = 5;
    static constexpr std::uint64_t CLOCK_TICKS = 250 / TICK_MS;
    static constexpr std::uint64_t HEARTBEAT_TICKS = 1000 / TICK_MS;
    void tick() {
        ++ticks_;
        for (std::size_t i = 0; i < sockets_.size(); ++i) {
            QWebSocket& ws = *sockets_[i];
            if (ws.state() != QAbstractSocket::ConnectedState) continue;
            if ((ticks_ + i) % CLOCK_TICKS == 0)
                ws.sendTextMessage(QString::fromStdString(
                    Json{{"type", CLOCK_SYNC_REQ}, {"id", ticks_}, {"t0", 0}}.dump()));
            if ((ticks_ + i * 7) % HEARTBEAT_TICKS == 0)
                ws.sendTextMessage(QString::fromStdString(
                    Json{{"type", AGENT_HEARTBEAT}, {"ready", true}, {"clock_quality", "good"},
                         {"clock_offset_ms", 0.1 * static_cast<double>(ticks_ % 7)}, {"clock_rtt_ms", 0.8},
                         {"compensation_ms", 0}, {"pending_command", nullptr}}.dump()));
        }
    }

    std::vector<std::unique_ptr<QWebSocket>> sockets_;
    QTimer timer_;
    std::uint64_t ticks_ = 0;
    int joined_ = 0;
};

struct ProcStat {
    double cpu_s = 0;
    double rss_mb = 0;
    double peak_mb = 0;
};

ProcStat proc_stat(qint64 pid) {
    ProcStat s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stod(f);
        if (i == 15) stime = std::stod(f);
    }
    s.cpu_s = (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) s.rss_mb = std::stod(line.substr(6)) / 1024;
        if (line.rfind("VmHWM:", 0) == 0) s.peak_mb = std::stod(line.substr(6)) / 1024;
    }
    return s;
}

struct Run {
    int n = 0;
    std::vector<double> rtt_ms;  // the real agent's clock samples
    int cues = 0;
    int real_fired = 0;  // the real agent's receipts with a fired_at (the probe presses no key)
    int answered_by_all = 0;
    double cpu_percent = 0;
    double rss_mb = 0;
    double peak_mb = 0;
    double feed_kib_s = 0;
    std::string answer_times;  // the server's line
};

Json api_get(QNetworkAccessManager& net, const std::string& url) {
    QNetworkReply* reply = net.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
    pump(10000, [&] { return reply->isFinished(); });
    const Json body = Json::parse(reply->readAll().toStdString(), nullptr, false);
    reply->deleteLater();
    return body;
}

Run run(const QString& bin_dir, int n, double seconds) {
    Run r;
    r.n = n;
    Program server(bin_dir + "/velanto-room-server",
                   {"--port", "0", "--room", ROOM, "--lead-ms", "1000", "--max-connections-per-peer", "2000",
                    "--max-connections", "4000"});
    const std::string banner = server.wait_line("listening on ", 10000);
    const std::string url = banner.substr(banner.find("http://"));
    const std::string ws_url = "ws" + url.substr(4) + "/ws";

    Crowd crowd(ws_url, n);
    pump(60000, [&] { return crowd.joined() >= n; });
    if (crowd.joined() < n) std::fprintf(stderr, "only %d of %d simulated agents joined\n", crowd.joined(), n);

    // The operator's page, as the browser opens it.
    QNetworkAccessManager net;
    qint64 feed_bytes = 0;
    QNetworkReply* feed = net.get(QNetworkRequest(QUrl(QString::fromStdString(url + "/api/feed"))));
    QObject::connect(feed, &QNetworkReply::readyRead, [&] { feed_bytes += feed->readAll().size(); });

    Program probe(bin_dir + "/velanto-probe",
                  {"--server", QString::fromStdString(url), "--room", ROOM, "--nickname", "real"});
    if (probe.wait_line("\"connected\"", 30000).empty()) std::fprintf(stderr, "the probe did not join\n");
    probe.write_line("ready");
    pump(2000);

    server.write_line("clock-times");  // from now on
    server.wait_line("clock answers", 5000);
    const std::size_t from_line = server.lines().size();
    const ProcStat before = proc_stat(server.pid());
    const qint64 feed_before = feed_bytes;
    QElapsedTimer window;
    window.start();
    QTimer cues;
    QObject::connect(&cues, &QTimer::timeout, [&] { server.write_line("test 800"); });
    cues.start(2000);
    pump(seconds * 1000);
    cues.stop();
    const double elapsed_s = window.elapsed() / 1000.0;
    const ProcStat after = proc_stat(server.pid());
    r.cpu_percent = 100 * (after.cpu_s - before.cpu_s) / elapsed_s;
    r.rss_mb = after.rss_mb;
    r.peak_mb = after.peak_mb;
    r.feed_kib_s = static_cast<double>(feed_bytes - feed_before) / 1024 / elapsed_s;
    server.write_line("clock-times");
    r.answer_times = server.wait_line("clock answers", 5000, from_line);
    pump(1500);  // the last cue's receipts

    for (const auto& line : probe.lines()) {
        const Json e = Json::parse(line, nullptr, false);
        if (e.is_object() && e.value("event", "") == "clock_sample" && e["rtt_ms"].is_number())
            r.rtt_ms.push_back(e["rtt_ms"].get<double>());
    }
    const Json commands = api_get(net, url + "/api/commands");
    for (const auto& c : commands.is_array() ? commands : Json::array()) {
        ++r.cues;
        std::size_t answered = 0;
        for (const auto& receipt : c["receipts"]) {
            ++answered;
            if (receipt["agent"] == "real" && receipt["fired_at"].is_number()) ++r.real_fired;
        }
        if (answered >= c["sent_to"].size() && c["sent_to"].size() == static_cast<std::size_t>(n + 1))
            ++r.answered_by_all;
    }
    feed->abort();
    feed->deleteLater();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::vector<int> crowds;
    double seconds = 40;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--json") json = true;
        else if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else crowds.push_back(std::atoi(argv[i]));
    }
    if (crowds.empty()) crowds = {0, 100, 500};
    const QString bin_dir = QStringLiteral(VELANTO_TOOLS_DIR);

    std::printf("crowded room: %.0f s per crowd, a cue every 2 s (800 ms ahead); %ld CPUs online\n", seconds,
                sysconf(_SC_NPROCESSORS_ONLN));
    std::printf("%6s  %-26s %-10s %-10s %8s %15s %10s  %s\n", "agents", "real rtt p50/p99/max ms (n)",
                "real fired", "all answered", "CPU %", "RSS/peak MB", "feed KiB/s", "server's own time per clock answer");
    Json rows = Json::array();
    for (int n : crowds) {
        const Run r = run(bin_dir, n, seconds);
        char rtt[64];
        std::snprintf(rtt, sizeof rtt, "%.1f / %.1f / %.1f (%zu)", bench::percentile(r.rtt_ms, 50),
                      bench::percentile(r.rtt_ms, 99), bench::maximum(r.rtt_ms), r.rtt_ms.size());
        std::printf("%6d  %-26s %3d of %-3d %3d of %-3d %8.1f %7.1f/%-7.1f %10.1f  %s\n", n, rtt, r.real_fired, r.cues,
                    r.answered_by_all, r.cues, r.cpu_percent, r.rss_mb, r.peak_mb, r.feed_kib_s,
                    r.answer_times.c_str());
        std::fflush(stdout);
        rows.push_back({{"agents", n}, {"rtt_p50_ms", bench::percentile(r.rtt_ms, 50)},
                        {"rtt_p99_ms", bench::percentile(r.rtt_ms, 99)}, {"rtt_n", r.rtt_ms.size()},
                        {"real_fired", r.real_fired}, {"cues", r.cues}, {"answered_by_all", r.answered_by_all},
                        {"cpu_percent", r.cpu_percent}, {"rss_mb", r.rss_mb}, {"peak_mb", r.peak_mb},
                        {"feed_kib_s", r.feed_kib_s}, {"server_answer_times", r.answer_times}});
    }
    if (json) std::printf("%s\n", Json{{"bench", "crowded_room"}, {"rows", rows}}.dump().c_str());
    return 0;
}
