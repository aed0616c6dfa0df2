// download_verified of one package from the loopback room server, beside a plain fetch of the
// same file (curl, or a bare QNetworkAccessManager when curl is missing) followed by sha256sum,
// in the same run and interleaved; and the growth of resident memory during the download.
// Usage: bench_download [runs] [--mib N] [--json]   (3 runs of a 256 MiB package by default)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/log/logsetup.h"
#include "agent/updater/fetch/download.h"
#include "bench_env.h"
#include "roomserver/roomserver.h"
#include "stats.h"

using namespace velanto;
namespace fs = std::filesystem;

namespace {

constexpr int DEFAULT_RUNS = 3;
constexpr long DEFAULT_MIB = 256;
constexpr char KEY[] = "windows-x64";

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 where there is none.
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0 && line[std::strlen(field)] == ':')
            return std::atol(line.c_str() + std::strlen(field) + 1);
    return 0;
}

// The highest resident size seen while it runs, polled every few milliseconds.
class RssPeak {
public:
    RssPeak()
        : peak_(status_kib("VmRSS")), thread_([this] {
              while (!stop_) {
                  peak_ = std::max(peak_.load(), status_kib("VmRSS"));
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    long stop() {
        // The poller sees the flag only after its current sleep, so this can block for about 5 ms.
        // Once joined, nothing else writes peak_, so the value returned is final.
        stop_ = true;
        thread_.join();
        return peak_;
    }

private:
    std::atomic<long> peak_;
    std::atomic<bool> stop_{false};
    // Declared last because members are initialised in declaration order: the thread reads peak_
    // and stop_ as soon as it starts.
    std::thread thread_;
};

// Writes exactly mib blocks of 1 MiB. The seed is fixed, so the same size gives the same bytes in
// every invocation, and x carries on from block to block instead of repeating the first one.
void write_package(const fs::path& path, long mib) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::uint32_t x = 12345;
    for (long i = 0; i < mib; ++i) {
        for (auto& c : block) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// Waits without a time limit. A program that cannot start, crashes or exits non-zero counts as
// failure. Its output is discarded so that it doesn't mix with the report.
bool run_tool(const QString& program, const QStringList& args) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// The same file with nothing but the transfer: all of the body into the file as it comes.
bool qt_fetch(const std::string& url, const fs::path& dest) {
    QFile file(dest);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    QNetworkAccessManager manager;
    QEventLoop loop;
    QNetworkReply* reply = manager.get(QNetworkRequest(QUrl(QString::fromStdString(url))));
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { file.write(reply->readAll()); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The handlers capture locals by reference, which is sound because this call blocks until the
    // reply has finished.
    loop.exec();
    // Picks up whatever arrived after the last readyRead.
    file.write(reply->readAll());
    const bool ok = reply->error() == QNetworkReply::NoError;
    // Deleted here, while the manager that created it still exists.
    delete reply;
    return ok;
}

struct Args {
    int runs = DEFAULT_RUNS;
    long mib = DEFAULT_MIB;
    bool json = false;
};

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--json") == 0)
            a.json = true;
        else if (std::strcmp(argv[i], "--mib") == 0 && i + 1 < argc)
            a.mib = std::max(1L, std::atol(argv[++i]));
        else
            a.runs = std::max(1, std::atoi(argv[i]));
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Args args = parse(argc, argv);
    const bench::QuietLog quiet;

    QTemporaryDir tmp;
    const fs::path root(tmp.path().toStdString());
    const fs::path served = root / "served", plain = root / "plain", verified = root / "verified";
    for (const auto& d : {served, plain, verified}) fs::create_directories(d);
    write_package(served / "pkg.bin", args.mib);
    // Hashed from the file as written, so the manifest describes the very bytes the server hands
    // out.
    const std::string digest = hash_file(served / "pkg.bin");
    const Json manifest{
        {"schema", 1},
        {"version", "9.9.9"},
        {"assets", {{KEY, {{"asset", "pkg.bin"}, {"sha256", digest}, {"size", args.mib << 20}}}}}};
    // The temporary stream closes at the end of this statement, so the manifest is on disk before
    // the server starts.
    std::ofstream(served / "manifest.json") << manifest.dump();

    roomserver::RoomServer::Options options;
    options.updates_dir = served;
    roomserver::RoomServer server(options);
    const std::string manifest_url = server.http_url() + "/update/manifest.json";
    const std::string package_url = server.http_url() + "/update/pkg.bin";

    const QString curl = QStandardPaths::findExecutable("curl");
    const QString sha256sum = QStandardPaths::findExecutable("sha256sum");
    if (sha256sum.isEmpty()) {
        std::fprintf(stderr, "sha256sum is not installed\n");
        return 1;
    }
    const char* plain_name =
        curl.isEmpty() ? "plain fetch (Qt) + sha256sum" : "plain fetch (curl) + sha256sum";
    const std::string plain_row = std::string(plain_name) + " (s)";

    std::vector<double> plain_s, verified_s, ratio, rss_growth_mib;
    for (int run = 0; run < args.runs; ++run) {
        const fs::path plain_file = plain / "pkg.bin";
        QElapsedTimer t;
        t.start();
        const bool fetched =
            curl.isEmpty()
                ? qt_fetch(package_url, plain_file)
                : run_tool(curl, {"-s", "-f", "-o", QString::fromStdString(plain_file.string()),
                                  QString::fromStdString(package_url)});
        // Only the exit code counts here; the digest isn't compared. The step adds the cost of
        // reading and hashing the file, and the timer still runs.
        if (!fetched || !run_tool(sha256sum, {QString::fromStdString(plain_file.string())})) {
            std::fprintf(stderr, "the plain fetch failed\n");
            return 1;
        }
        plain_s.push_back(t.nsecsElapsed() / 1e9);
        fs::remove(plain_file);

        // Taken before the poller exists, so the growth includes the poller thread's own memory.
        const long before = status_kib("VmRSS");
        RssPeak peak;
        t.restart();
        try {
            download_verified(manifest_url, KEY, verified);
        } catch (const std::exception& e) {
            // The poller must be joined before leaving this scope, on failure too.
            peak.stop();
            std::fprintf(stderr, "download_verified failed: %s\n", e.what());
            return 1;
        }
        // Read before peak.stop(), whose wait for the poller would otherwise count as download
        // time.
        verified_s.push_back(t.nsecsElapsed() / 1e9);
        // KiB to MiB: from 40960 to a peak of 51200 is 10.0.
        rss_growth_mib.push_back((peak.stop() - before) / 1024.0);
        // Pairs the two timings of the same round, so a slow spell of the machine tends to affect
        // both sides.
        ratio.push_back(verified_s.back() / plain_s.back());
        // Each round starts without the previous round's package.
        fs::remove(verified / "pkg.bin");
    }

    std::printf("verified download of a %ld MiB package over loopback, %d runs\n", args.mib,
                args.runs);
    bench::print_header("");
    bench::print_row(plain_row.c_str(), plain_s, 3);
    bench::print_row("download_verified (s)", verified_s, 3);
    bench::print_row("ratio verified / plain", ratio, 2);
    bench::print_row("resident growth (MiB)", rss_growth_mib, 1);
    // The kernel's high-water mark covers the whole life of this process, including preparing the
    // package, but not the curl and sha256sum children.
    std::printf("peak resident size of the process: %.1f MiB\n", status_kib("VmHWM") / 1024.0);
    if (args.json) {
        bench::Summary summary("download");
        summary.add(plain_name, "s", plain_s);
        summary.add("download_verified", "s", verified_s);
        summary.add("ratio verified / plain", "", ratio);
        summary.add("resident growth", "MiB", rss_growth_mib);
        summary.note("package_mib", args.mib);
        summary.print();
    }
    return 0;
}
