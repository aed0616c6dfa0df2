// Renders the window's states to PNG files, and measures a joined, idle window.
//   velanto_window_shots shots <dir>      main window idle and joined with a countdown (at
//                                         400x680 and at its smallest size), compact panel,
//                                         the update row downloading, ready and busy
//   velanto_window_shots scaled <dir>     under QT_SCALE_FACTOR=2: the joined window and the
//                                         compact panel (main-joined-200.png, panel-200.png)
//   velanto_window_shots measure <sec> [<settle>]
//                                         start-up time, CPU and memory of a joined idle window,
//                                         measured from <settle> (2) seconds after the join
// Both run in a throw-away HOME against a loopback room server. Headless by default. The
// pictures show "vlc" as the target program with a browser in front of it.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QEventLoop>

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "agent/protocol.h"
#include "gui/app/gui_app.h"
#include "gui/controls/comp_spin.h"
#include "gui/controls/compact_panel.h"
#include "gui/controls/ready_button.h"
#include "gui/window/main_window.h"
#include "gui/window/target_row.h"
#include "roomserver/roomserver.h"
#include "window_parts.h"

using namespace velanto;
using velanto::fixture::WindowParts;

namespace {

// The pictures show the window as on a playback machine, where presses go to the player.
class SilentKey : public KeyPresser {
public:
    void press(const KeyChord&) override {}
};

bool wait_for(const std::function<bool()>& pred, int ms = 10000) { return QTest::qWaitFor(pred, ms); }

// The desktop the pictures show: the player named as the target, a browser in front of it.
class PictureDesktop : public ForegroundApps {
public:
    std::string front_program() override { return "chrome"; }
    bool bring_forward(const std::string&) override { return true; }
    std::vector<std::string> visible_programs() override { return {"chrome", "vlc"}; }
};

// Runs the event loop as the program does (qWaitFor polls every 10 ms, which is not idle).
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void join(GuiApp& app, const std::string& server_url) {
    WindowParts w(*app.window());
    w.cmb_server()->setCurrentText(QStringLiteral("自定义"));
    w.ent_server()->setText(QString::fromStdString(server_url));
    w.ent_room()->setText(QStringLiteral("AB12CD"));
    w.ent_nickname()->setText(QStringLiteral("舞台左 · 播控机"));
    w.ent_password()->setText(QStringLiteral("s3cret"));
    w.btn_join()->click();
    if (!wait_for([&] { return w.lbl_clock()->text().contains(QStringLiteral("样本 20")); }))
        throw std::runtime_error("the window did not join the room server");
}

// Joined and ready, the compact panel shown, a command counting down.
void count_down(GuiApp& app, roomserver::RoomServer& server, const std::string& command_id) {
    WindowParts w(*app.window());
    join(app, server.http_url());
    w.btn_ready()->invoke();
    w.btn_panel()->click();
    server.exec_command(command_id, CMD_PLAY, 8000);
    if (!wait_for([&] { return w.lbl_countdown()->text().startsWith(QStringLiteral("起播 7.")); }))
        throw std::runtime_error("no countdown");
}

void save(QWidget* widget, const QString& path) {
    QApplication::processEvents();
    if (!widget->grab().save(path)) throw std::runtime_error("cannot write " + path.toStdString());
    std::cout << path.toStdString() << '\n';
}

int shots(const QString& dir) {
    QDir().mkpath(dir);
    {
        // Not joined, with the custom address row: the tallest form before any download.
        GuiApp idle_app;
        WindowParts w(*idle_app.window());
        w.cmb_server()->setCurrentText(QStringLiteral("自定义"));
        w.ent_server()->setText(QStringLiteral("wss://cue.example.org:8443"));
        w.show();
        save(&w.window(), dir + "/main-custom.png");
    }
    roomserver::RoomServer server;
    server.add_room("AB12CD", {.name = "主舞台", .password = "s3cret"});
    GuiDeps deps;
    deps.session.make_key_sender = [] { return std::make_shared<SilentKey>(); };
    deps.session.make_foreground = [] { return std::make_shared<PictureDesktop>(); };
    GuiApp app(deps);
    WindowParts w(*app.window());
    w.cmb_target()->setEditText(QStringLiteral("vlc"));
    w.show();
    save(&w.window(), dir + "/main-idle.png");
    w.resize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    save(&w.window(), dir + "/main-idle-smallest.png");
    w.resize(w.default_size());

    w.spn_comp()->set_text(QStringLiteral("15"));
    w.btn_apply()->click();
    count_down(app, server, "c0ffee-0001");
    save(&w.window(), dir + "/main-joined.png");
    save(app.panel(), dir + "/panel.png");
    // With the custom address row, the tallest form.
    w.resize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    save(&w.window(), dir + "/main-joined-smallest.png");
    w.resize(w.default_size());

    // The update row, as the updater's events drive it.
    const auto show_events = [&](const std::vector<UpdateEvent>& events, const QString& line) {
        for (const UpdateEvent& e : events) app.update_emit_fn()(e);
        if (!wait_for([&] { return w.lbl_update()->text() == line; }))
            throw std::runtime_error("the update line did not show " + line.toStdString());
    };
    show_events({UpdateAvailable{"1.2.0", "修复若干问题", false}, UpdateProgress{"1.2.0", 42}},
                QStringLiteral("正在下载 v1.2.0 … 42%"));
    save(&w.window(), dir + "/update-downloading.png");
    w.resize(WINDOW_MIN_WIDTH, WINDOW_MIN_HEIGHT);
    save(&w.window(), dir + "/update-downloading-smallest.png");
    w.resize(w.default_size());
    show_events({UpdateDownloaded{1, {"1.2.0", "修复若干问题", "/tmp/pkg", std::nullopt, ""}}},
                QStringLiteral("发现新版本 v1.2.0（已下载，点击更新）"));
    save(&w.window(), dir + "/update-ready.png");
    show_events({UpdateApplying{"1.2.0"}},
                QStringLiteral("正在更新到 v1.2.0，程序即将重启…"));
    w.btn_check_update()->setEnabled(false);  // as an accepted installation leaves them
    w.btn_rollback()->setEnabled(false);
    save(&w.window(), dir + "/update-busy.png");
    return 0;
}

// The window at the scale the process runs at (QT_SCALE_FACTOR): joined with a countdown and
// the compact panel beside it; grab() renders at the device pixel ratio.
int scaled_shots(const QString& dir) {
    QDir().mkpath(dir);
    roomserver::RoomServer server;
    server.add_room("AB12CD", {.name = "主舞台", .password = "s3cret"});
    GuiDeps deps;
    deps.session.make_key_sender = [] { return std::make_shared<SilentKey>(); };
    deps.session.make_foreground = [] { return std::make_shared<PictureDesktop>(); };
    GuiApp app(deps);
    WindowParts w(*app.window());
    w.cmb_target()->setEditText(QStringLiteral("vlc"));
    w.show();
    count_down(app, server, "c0ffee-0002");
    save(&w.window(), dir + "/main-joined-200.png");
    save(app.panel(), dir + "/panel-200.png");
    return 0;
}

long ticks_per_second() { return sysconf(_SC_CLK_TCK); }

// Seconds since this process started, from the kernel's own start stamp.
double seconds_since_start() {
    std::ifstream stat("/proc/self/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;  // field 22: start time in ticks after boot
    const double started = std::stod(field) / double(ticks_per_second());
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    return uptime - started;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

long status_field(const std::string& status, const std::string& key) {
    const auto at = status.find(key + ":");
    return at == std::string::npos ? 0 : std::atol(status.c_str() + at + key.size() + 1);
}

// What one thread has used: CPU time, and how often it was woken (it gave up its CPU to wait)
// or pre-empted.
struct ThreadUse {
    double cpu_ms = 0;
    long wakeups = 0;
    long preempted = 0;
};

// Each thread of this process by name (threads of one name summed). CPU time from the thread's
// own clock (the kernel's runtime, far finer than the 10 ms ticks of /proc).
std::map<std::string, ThreadUse> thread_use() {
    std::map<std::string, ThreadUse> use;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const pid_t tid = pid_t(std::atol(task.path().filename().c_str()));
        std::string name = read_file(task.path() / "comm");
        if (!name.empty() && name.back() == '\n') name.pop_back();
        const std::string status = read_file(task.path() / "status");
        timespec t{};
        // The CPU clock of a thread of this process by its id (the kernel's encoding).
        const auto clock = clockid_t((~unsigned(tid) << 3) | 6);
        if (clock_gettime(clock, &t) != 0) continue;
        ThreadUse& u = use[name];
        u.cpu_ms += double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
        u.wakeups += status_field(status, "voluntary_ctxt_switches");
        u.preempted += status_field(status, "nonvoluntary_ctxt_switches");
    }
    return use;
}

// Resident memory by what is mapped: the fonts, the toolkit, TLS, other libraries, this
// program, the heap and other private memory, memory shared with the display server.
void print_memory_by_mapping() {
    std::map<std::string, long> kb;
    std::ifstream smaps("/proc/self/smaps");
    std::string group = "heap and private";
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first == "Rss:") {
            long value = 0;
            fields >> value;
            kb[group] += value;
            continue;
        }
        if (first.find('-') == std::string::npos || first.back() == ':') continue;
        std::string perms, offset, device, inode, path;
        fields >> perms >> offset >> device >> inode;
        std::getline(fields >> std::ws, path);
        const auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
        if (has("/fonts/")) group = "fonts";
        else if (has("libssl") || has("libcrypto") || has("/plugins/tls/")) group = "TLS";
        else if (has("libQt6") || has("/qt6/plugins/")) group = "Qt";
        else if (has("memfd:") || has("/SYSV") || has("/dev/shm")) group = "shared with the display";
        else if (path == std::filesystem::read_symlink("/proc/self/exe").string()) group = "program";
        else if (has(".so")) group = "other libraries";
        else if (!path.empty() && path[0] == '/') group = "other files";
        else group = "heap and private";
    }
    std::printf("resident by mapping (MB):");
    for (const auto& [name, value] : kb) std::printf(" %s %.1f,", name.c_str(), value / 1024.0);
    std::printf("\n");
}

// Calls to malloc, calloc and realloc: from bench/alloc_count.c when it is preloaded, else absent.
std::optional<unsigned long> alloc_calls(const char* which) {
    using Count = unsigned long (*)();
    const auto count = reinterpret_cast<Count>(dlsym(RTLD_DEFAULT, which));
    if (!count) return std::nullopt;
    return count();
}

// Counts the events the UI thread delivers, by type (paints, timers, layouts, queued calls), and
// who receives the paints and layouts, so that a wake-up or repaint nobody needs shows by name.
class EventCounter : public QObject {
public:
    bool eventFilter(QObject* receiver, QEvent* event) override {
        ++counts_[event->type()];
        if (event->type() == QEvent::Paint) ++receivers_["paint " + who(receiver)];
        if (event->type() == QEvent::LayoutRequest) ++receivers_["layout " + who(receiver)];
        return false;
    }
    void print(double seconds) const {
        std::vector<std::pair<long, int>> rows;
        for (const auto& [type, count] : counts_) rows.emplace_back(count, type);
        std::sort(rows.rbegin(), rows.rend());
        std::printf("UI thread events per second:");
        for (std::size_t i = 0; i < rows.size() && i < 8; ++i)
            std::printf(" %s %.1f", event_name(rows[i].second).c_str(), rows[i].first / seconds);
        std::printf("\n");
        for (const auto& [name, count] : receivers_)
            if (count / seconds >= 0.05) std::printf("  %s %.1f/s\n", name.c_str(), count / seconds);
    }

private:
    // A widget by its class and, for a label, the start of its text.
    static std::string who(QObject* receiver) {
        const auto* label = qobject_cast<QLabel*>(receiver);
        return std::string(receiver->metaObject()->className()) + " " +
               (label ? label->text().left(12) : receiver->objectName()).toStdString();
    }
    static std::string event_name(int type) {
        switch (type) {
            case QEvent::Timer: return "timer";
            case QEvent::Paint: return "paint";
            case QEvent::UpdateRequest: return "update-request";
            case QEvent::LayoutRequest: return "layout";
            case QEvent::MetaCall: return "queued-call";
            default: return "type-" + std::to_string(type);
        }
    }
    std::map<int, long> counts_;
    std::map<std::string, long> receivers_;
};

std::string status_line(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return line;
    return {};
}

int measure(int seconds, int settle_s, const char* self) {
    // The room server runs in a process of its own, so only the agent is measured.
    QProcess server;
    server.start(QString::fromLocal8Bit(self), {QStringLiteral("room-server")});
    if (!server.waitForReadyRead(10000)) throw std::runtime_error("room server did not start");
    const std::string url = QString::fromUtf8(server.readLine()).trimmed().toStdString();

    GuiApp app;
    app.updater().start();  // the periodic check's thread runs as in the program
    app.window()->show();
    QApplication::processEvents();
    const double startup = seconds_since_start();
    join(app, url);
    idle(settle_s * 1000);  // at least the dense clock burst; past 30 s also the warm-up rounds

    const double cpu0 = cpu_seconds();
    const auto threads0 = thread_use();
    const auto ui_allocs0 = alloc_calls("bench_alloc_calls_thread");
    const auto allocs0 = alloc_calls("bench_alloc_calls_all");
    const auto ticks0 = app.pump_ticks();
    EventCounter events;
    qApp->installEventFilter(&events);
    QElapsedTimer wall;
    wall.start();
    idle(seconds * 1000);
    const double cpu = cpu_seconds() - cpu0;
    const double elapsed = wall.elapsed() / 1000.0;
    const auto ticks = app.pump_ticks() - ticks0;
    const auto ui_allocs = alloc_calls("bench_alloc_calls_thread");
    const auto allocs = alloc_calls("bench_alloc_calls_all");
    qApp->removeEventFilter(&events);
    const auto threads1 = thread_use();
    std::printf("start-up to window shown: %.0f ms (10 ms resolution)\n", startup * 1000);
    std::printf("joined idle for %.1f s: CPU %.3f s = %.3f %% of one core\n", elapsed, cpu, 100 * cpu / elapsed);
    std::printf("by thread: CPU ms, wake-ups and pre-emptions per second\n");
    for (const auto& [name, now] : threads1) {
        const auto before = threads0.find(name);
        const ThreadUse was = before == threads0.end() ? ThreadUse{} : before->second;
        std::printf("  %-16s %8.1f ms %6.2f wake-ups/s %5.2f pre-empted/s\n", name.c_str(), now.cpu_ms - was.cpu_ms,
                    (now.wakeups - was.wakeups) / elapsed, (now.preempted - was.preempted) / elapsed);
    }
    events.print(elapsed);
    std::printf("event pump: %llu ticks (%.2f per second)\n", static_cast<unsigned long long>(ticks), ticks / elapsed);
    if (ui_allocs && allocs)
        std::printf("allocations: UI thread %lu (%.1f per second, %.0f per pump tick), all threads %lu (%.1f per second)\n",
                    *ui_allocs - *ui_allocs0, (*ui_allocs - *ui_allocs0) / elapsed,
                    ticks ? double(*ui_allocs - *ui_allocs0) / double(ticks) : 0.0, *allocs - *allocs0,
                    (*allocs - *allocs0) / elapsed);
    print_memory_by_mapping();
    for (const char* key : {"VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"})
        std::printf("%s\n", status_line(key).c_str());
    std::printf("still joined: %s\n", WindowParts(*app.window()).lbl_conn()->text().toStdString().c_str());
    server.kill();
    server.waitForFinished();
    return 0;
}

int room_server() {
    roomserver::RoomServer server;
    server.add_room("AB12CD", {.name = "主舞台", .password = "s3cret"});
    std::cout << server.http_url() << std::endl;
    // Serves until the measuring process closes our input or kills us.
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", home.path().toUtf8());
    QApplication qapp(argc, argv);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    int status = 2;
    try {
        if (mode == "shots" && argc > 2) status = shots(QString::fromLocal8Bit(argv[2]));
        else if (mode == "scaled" && argc > 2) status = scaled_shots(QString::fromLocal8Bit(argv[2]));
        else if (mode == "measure") status = measure(argc > 2 ? std::atoi(argv[2]) : 60, argc > 3 ? std::atoi(argv[3]) : 2, argv[0]);
        else if (mode == "room-server") status = room_server();
        else std::cerr << "usage: velanto_window_shots shots <dir> | scaled <dir> | measure [seconds [settle]]\n";
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        status = 1;
    }
    // As the program does: engine threads may still run, so no destructors of globals.
    home.remove();
    std::fflush(nullptr);
    std::_Exit(status);
}
