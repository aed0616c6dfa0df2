// The update rehearsal, end to end on this machine. The packaged program is installed alone in a
// directory of its own, with a throw-away HOME whose settings name the local room server; the
// server's manifest, signed with the publisher key that the programs carry, offers a newer
// version whose Linux asset is the release's package. The
// program finds it, downloads and verifies it, runs its self-test, replaces itself and restarts
// detached; the new version arms the start-up health gate. Then either the shortened health
// confirmation marks it healthy, or it is killed twice after its gate armed and the third start
// rolls back to the previous file and restarts that. Everything is read from the real files and
// processes, each awaited with a deadline. The window is offscreen; the key sender's start-up
// check presses Space on an Xvfb display of the test's own.
#include <gtest/gtest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/net/jsonread.h"
#include "roomserver/roomserver.h"
#include "support/files.h"
#include "support/minisign_tool.h"
#include "support/xvfb.h"

namespace velanto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::read_text;

const fs::path INSTALLED_PROGRAM = VELANTO_REHEARSAL_INSTALLED;
const fs::path UPDATE_PROGRAM = VELANTO_REHEARSAL_UPDATE;
const fs::path PACKAGE = VELANTO_REHEARSAL_PACKAGE;
constexpr char INSTALLED_VERSION[] = VELANTO_REHEARSAL_INSTALLED_VERSION;
constexpr char UPDATE_VERSION[] = VELANTO_REHEARSAL_UPDATE_VERSION;
constexpr char PLATFORM_KEY[] = VELANTO_REHEARSAL_PLATFORM;

// Generous: the first update check comes 15 s after a start, and the machine may be busy.
constexpr auto DEADLINE = 75s;

// Polls `done` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& done, std::chrono::seconds within = DEADLINE) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// The processes whose program file is `exe` now (by /proc; zombies have none).
std::vector<pid_t> running(const fs::path& exe) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_ec;
        if (fs::read_symlink(it->path() / "exe", link_ec) == exe) found.push_back(std::stoi(name));
    }
    return found;
}

void kill_and_await(pid_t pid) {
    kill(pid, SIGKILL);
    const fs::path exe_link = "/proc/" + std::to_string(pid) + "/exe";
    eventually([&] {
        std::error_code ec;
        return fs::read_symlink(exe_link, ec).empty();
    });
}

class UpdateRehearsal : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        // As the system names the program's file (/proc/<pid>/exe).
        root_ = fs::canonical(tmp_.path().toStdString());
        const fs::path updates = root_ / "updates";
        fs::create_directories(updates);
        fs::copy_file(PACKAGE, updates / PACKAGE.filename());
        // The server before any child process: the race checker loses the main thread's locks
        // once Qt has started one, and the server's start-up hands its state over under a lock.
        // It reads the manifest when asked for it.
        roomserver::RoomServer::Options options;
        options.updates_dir = updates;
        server_ = std::make_unique<roomserver::RoomServer>(options);
        xvfb_.emplace();
        ASSERT_TRUE(xvfb_->running()) << xvfb_->error();

        QProcess maker;
        maker.setStandardOutputFile(QString::fromStdString((updates / "manifest.json").string()));
        maker.start(VELANTO_MAKE_MANIFEST,
                    {"--version", UPDATE_VERSION, "--notes", "rehearsal",
                     "--asset", QString("%1=%2").arg(PLATFORM_KEY, QString::fromStdString((updates / PACKAGE.filename()).string()))});
        ASSERT_TRUE(maker.waitForFinished(30000));
        ASSERT_EQ(maker.exitCode(), 0) << maker.readAllStandardError().toStdString();
        // Signed as a release is published: the rehearsal's programs carry the publisher key.
        ASSERT_EQ(fixture::run_minisign({"-S", "-s", VELANTO_REHEARSAL_SECRET_KEY, "-m",
                                         (updates / "manifest.json").string()}),
                  "");

        // The packaged program alone in a directory its user owns.
        fs::create_directories(dir());
        fs::copy_file(INSTALLED_PROGRAM, exe());
        // The join form's custom address is the updater's server.
        const fs::path config = home() / ".config" / "Velanto";
        fs::create_directories(config);
        Json settings = Json::object();
        settings["server_preset"] = "自定义";
        settings["server_custom"] = server_->http_url();
        std::ofstream(config / "agent_config.json") << settings.dump(2);
    }

    void TearDown() override {
        for (pid_t pid : running(exe())) kill_and_await(pid);
        if (HasFailure()) std::fprintf(stderr, "---- agent.log ----\n%s\n", log().c_str());
    }

    fs::path dir() const { return root_ / "app"; }
    fs::path exe() const { return dir() / "velanto_agent"; }
    fs::path home() const { return root_ / "home"; }
    fs::path stderr_file(int start) const { return root_ / ("stderr-" + std::to_string(start) + ".txt"); }
    std::string log() const { return read_text(home() / ".config/Velanto/logs/agent.log"); }

    Json state() const {
        JsonRead read = read_json(read_text(home() / ".config/Velanto/update-state.json"));
        return read.ok() && read.value.is_object() ? read.value : Json::object();
    }
    bool state_is(const char* key, const Json& value) const {
        const Json s = state();
        return s.contains(key) && s.at(key) == value;
    }

    std::set<std::string> beside_program() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir())) names.insert(entry.path().filename().string());
        return names;
    }

    // Starts the installed program as the user would, with the test-only settings given.
    std::unique_ptr<QProcess> start(const std::vector<std::pair<QString, QString>>& test_only = {}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", QString::fromStdString(home().string()));
        env.insert("DISPLAY", QString::fromStdString(xvfb_->display()));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const auto& [name, value] : test_only) env.insert(name, value);
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setWorkingDirectory(QString::fromStdString(dir().string()));
        // Files, not pipes: a successor started detached keeps writing to them after this start's
        // process object is gone.
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QString::fromStdString(stderr_file(++starts_).string()));
        process->start(QString::fromStdString(exe().string()), {});
        EXPECT_TRUE(process->waitForStarted(10000));
        return process;
    }

    // The installed version finds, installs and hands over to the update; the update's first
    // start arms the gate.
    void update_from_installed_version(const std::vector<std::pair<QString, QString>>& test_only) {
        auto installed = start(test_only);
        ASSERT_TRUE(installed->waitForFinished(std::chrono::milliseconds(DEADLINE).count()))
            << "the installed version did not hand over";
        EXPECT_EQ(installed->exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(installed->exitCode(), 0);
        EXPECT_EQ(read_text(exe()), read_text(UPDATE_PROGRAM));
        EXPECT_EQ(read_text(fs::path(exe()) += ".old"), read_text(INSTALLED_PROGRAM));
        EXPECT_NE(log().find("已替换程序文件: " + exe().string() + "（旧版保留为 velanto_agent.old）"),
                  std::string::npos);
        ASSERT_TRUE(eventually([&] { return running(exe()).size() == 1; })) << "the update did not start";
        ASSERT_TRUE(eventually([&] {
            return state_is("applied_version", UPDATE_VERSION) && state_is("launch_armed", true);
        })) << state().dump();
    }

    QTemporaryDir tmp_;
    std::optional<fixture::Xvfb> xvfb_;
    fs::path root_;
    std::unique_ptr<roomserver::RoomServer> server_;
    int starts_ = 0;
};

const std::pair<QString, QString> INSTALL_UNASKED{"VELANTO_TEST_ONLY_INSTALL_UNASKED", "1"};
const std::pair<QString, QString> CONFIRM_SOON{"VELANTO_TEST_ONLY_HEALTH_CONFIRM_MS", "1000"};

TEST_F(UpdateRehearsal, TheUpdateReplacesTheProgramRestartsAndIsConfirmedHealthy) {
    ASSERT_NO_FATAL_FAILURE(update_from_installed_version({INSTALL_UNASKED, CONFIRM_SOON}));
    ASSERT_TRUE(eventually([&] { return state_is("confirmed", true); })) << state().dump();

    const Json s = state();
    EXPECT_EQ(s.at("previous_version"), INSTALLED_VERSION);
    EXPECT_EQ(s.at("crash_streak"), 0);
    EXPECT_NE(log().find(std::string("更新健康确认: v") + UPDATE_VERSION), std::string::npos);
    EXPECT_NE(log().find("更新清单的发布方签名有效（密钥 ID"), std::string::npos);
    EXPECT_NE(log().find("测试专用设置生效: VELANTO_TEST_ONLY_HEALTH_CONFIRM_MS=1000"), std::string::npos);
    // The updated version's start-up removed the installation's staging directory.
    EXPECT_EQ(beside_program(), (std::set<std::string>{"velanto_agent", "velanto_agent.old"}));
}

TEST_F(UpdateRehearsal, TwoCrashesOfTheUpdateRollBackToThePreviousFileAtTheThirdStart) {
    // Only the first start installs unasked; the health confirmation keeps its 60 s.
    ASSERT_NO_FATAL_FAILURE(update_from_installed_version({INSTALL_UNASKED}));
    kill_and_await(running(exe()).front());

    auto second = start();
    ASSERT_TRUE(eventually([&] { return state_is("crash_streak", 1) && state_is("launch_armed", true); }))
        << state().dump();
    second->kill();
    second->waitForFinished(10000);

    // The third start rolls back before any window and hands over to the previous version.
    auto third = start();
    ASSERT_TRUE(third->waitForFinished(std::chrono::milliseconds(DEADLINE).count()));
    EXPECT_EQ(third->exitCode(), 0);
    // The gate's lines go to standard error: there is no log file yet.
    EXPECT_NE(read_text(stderr_file(starts_)).find("自动回退到上一版本"), std::string::npos);
    EXPECT_EQ(read_text(exe()), read_text(INSTALLED_PROGRAM));
    ASSERT_TRUE(eventually([&] { return running(exe()).size() == 1; })) << "the previous version did not start";

    const Json s = state();
    EXPECT_EQ(s.at("applied_version"), INSTALLED_VERSION);
    EXPECT_EQ(s.at("previous_version"), UPDATE_VERSION);
    EXPECT_EQ(s.at("confirmed"), true);
    // The restarted version's start-up removed what the rollback replaced.
    EXPECT_TRUE(eventually([&] { return beside_program() == std::set<std::string>{"velanto_agent"}; }));
}

}  // namespace
}  // namespace velanto
