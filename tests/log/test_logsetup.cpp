/*
 * Checks the process-wide logger by what it leaves on disk or on standard error: line layout,
 * escaping, rotation by size, the fallback without a log directory, and writing from several
 * threads. The fixture gives each test a temporary HOME and resets the logger, because the first
 * setup_logging() fixes path and level until the next reset. A test therefore puts any existing
 * log files in place first, then sets up logging, writes records and reads agent.log and its
 * numbered backups back.
 */
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QTemporaryDir>
#include <QTime>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/log/logsetup.h"
#include "support/files.h"

using namespace velanto;
namespace fs = std::filesystem;
using fixture::read_text;
using fixture::write_file;

namespace {

// Ends with the blank after the bracket, so a test appends the level directly. regex_match has to
// cover the whole line, so anything before the stamp or after the tail fails.
const std::string STAMP = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] )";

// Binary mode keeps every byte except the newline that getline removes. The newline ending the
// last record does not produce an extra empty line.
std::vector<std::string> read_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Every test gets its own HOME and a logger that has not been set up yet.
class LogSetupTest : public ::testing::Test {
protected:
    // HOME is saved before it is redirected, so TearDown can put it back.
    void SetUp() override {
        ASSERT_TRUE(tmp_.isValid());
        saved_home_ = qgetenv("HOME");
        home_ = fs::path(tmp_.path().toStdString());
        point_home_at(home_);
    }

    // Runs while tmp_ still exists, since the directory is removed only when the fixture is
    // destroyed; the logger is reset before that.
    void TearDown() override {
        detail::reset_logging_for_test();
        qputenv("HOME", saved_home_);
    }

    // The reset is needed because a logger that is already set up keeps its old path. home_ is not
    // changed here, so logs() goes on naming the first HOME.
    void point_home_at(const fs::path& home) {
        qputenv("HOME", QByteArray::fromStdString(home.string()));
        detail::reset_logging_for_test();
    }

    fs::path logs() const { return home_ / ".config" / "Velanto" / "logs"; }

    QTemporaryDir tmp_;
    QByteArray saved_home_;
    fs::path home_;
};

TEST_F(LogSetupTest, EachLevelIsPaddedToFiveAndNeverCut) {
    const fs::path file = setup_logging();
    // The level is padded to five characters and followed by one blank: INFO shows two blanks,
    // DEBUG and ERROR one, and WARNING keeps all seven letters. Four lines are expected, so the
    // default level must let DEBUG through.
    struct Case { LogLevel level; const char* tail; } cases[] = {
        {LogLevel::DEBUG, "DEBUG 时钟样本"},
        {LogLevel::INFO, "INFO  时钟样本"},
        {LogLevel::WARNING, "WARNING 时钟样本"},
        {LogLevel::ERROR, "ERROR 时钟样本"},
    };
    for (const auto& c : cases) log(c.level, "时钟样本");

    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(STAMP + cases[i].tail))) << lines[i];
}

TEST_F(LogSetupTest, ControlCharactersCannotForgeALine) {
    const std::pair<std::string, std::string> cases[] = {
        {"昵称\n[2024-01-01 00:00:00.000] ERROR 伪造", "昵称\\n[2024-01-01 00:00:00.000] ERROR 伪造"},
        {std::string("a\r\tb\x1b[31m\x7f\x00z", 12), "a\\r\\tb\\x1b[31m\\x7f\\x00z"},
        {"NEL\u0085 LS\u2028 PS\u2029", "NEL\\u0085 LS\\u2028 PS\\u2029"},
        {"中文 é \\n stays", "中文 é \\n stays"},  // printable text and a typed backslash are kept
        {"cut\xc2", "cut\xc2"},                    // a lone lead byte at the end is not read past
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(detail::escape_controls(in), out) << in;

    const fs::path file = setup_logging();
    log_info("收到\n伪造行");
    try {
        throw std::runtime_error("细节\n第二行");
    } catch (...) {
        log_current_exception(LogLevel::ERROR, "失败");
    }
    const auto lines = read_lines(file);
    // One line for the info record and two for the exception record. The newlines inside both
    // texts are escaped, so they add none.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(STAMP + R"(INFO  收到\\n伪造行)"))) << lines[0];
    EXPECT_EQ(lines[2], "std::runtime_error: 细节\\n第二行");
}

TEST_F(LogSetupTest, StampIsLocalTimeWithMillisecondsCut) {
    // The time is 123.999 ms past the second, so rounding would give .124; the expected .123 shows
    // that the rest is cut off. It is built from local time, which makes the test independent of
    // the machine's time zone.
    const QDateTime local(QDate(2024, 3, 5), QTime(7, 8, 9, 123));
    const auto at = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(local.toMSecsSinceEpoch()) + std::chrono::microseconds(999));
    EXPECT_EQ(detail::format_line(at, LogLevel::INFO, "x"), "[2024-03-05 07:08:09.123] INFO  x");
}

TEST_F(LogSetupTest, ExceptionFormPutsTypeAndMessageOnTheNextLine) {
    const fs::path file = setup_logging();
    try {
        throw std::runtime_error("磁盘已满");
    } catch (...) {
        // Has to be called inside the handler, where the exception is still the current one.
        log_current_exception(LogLevel::ERROR, "下载失败");
    }
    // A third argument takes the same place as the exception text: a line of its own, without a
    // stamp.
    log(LogLevel::WARNING, "带说明", "细节");

    const auto lines = read_lines(file);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(STAMP + "ERROR 下载失败"))) << lines[0];
    EXPECT_EQ(lines[1], "std::runtime_error: 磁盘已满");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(STAMP + "WARNING 带说明"))) << lines[2];
    EXPECT_EQ(lines[3], "细节");
}

TEST_F(LogSetupTest, SecondSetUpReturnsTheSamePathAndAttachesNothing) {
    write_file(home_ / "marker", "");  // a HOME with content of its own
    const fs::path first = setup_logging(LogLevel::INFO);
    const fs::path second = setup_logging(LogLevel::DEBUG);

    EXPECT_EQ(first, logs() / "agent.log");
    EXPECT_EQ(second, first);
    EXPECT_EQ(log_path(), first);
    log_info("只写一次");
    log_debug("低于 INFO，第二次设置不改级别");

    // A single line proves two things: the second set-up did not lower the level to DEBUG, and it
    // did not add a second output that would write the INFO record twice.
    const auto lines = read_lines(first);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("只写一次"), std::string::npos);
}

// "[2024-01-01 00:00:00.000] INFO  " + message + "\n"
std::uintmax_t info_line_bytes(const std::string& message) { return 33 + message.size(); }

TEST_F(LogSetupTest, RotatesBeforeTheLineThatWouldReachTheLimit) {
    const std::string message = "rotation probe";
    // Reaching the limit exactly already rotates. With a 47-byte line, LOG_MAX_BYTES - 47 existing
    // bytes would end at the limit and rotate; one byte fewer ends at LOG_MAX_BYTES - 1 and stays.
    struct Case { std::uintmax_t existing; bool rotates; } cases[] = {
        {LOG_MAX_BYTES - info_line_bytes(message), true},
        {LOG_MAX_BYTES - info_line_bytes(message) - 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        fs::remove_all(logs());
        fs::create_directories(logs());
        write_file(logs() / "agent.log", std::string(c.existing, 'x'));
        // SetUp resets only once per test, so without this the second case would go on with the
        // logger of the first. Set-up follows once the prepared file is in place.
        detail::reset_logging_for_test();
        setup_logging();

        log_info(message);

        EXPECT_EQ(fs::exists(logs() / "agent.log.1"), c.rotates);
        const std::string current = read_text(logs() / "agent.log");
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(logs() / "agent.log.1"), c.existing);
            EXPECT_EQ(current.size(), info_line_bytes(message));
        } else {
            // Appended: earlier lines stay.
            EXPECT_EQ(current.size(), LOG_MAX_BYTES - 1);
        }
    }
}

TEST_F(LogSetupTest, RotationWithThreeBackupsDropsTheOldest) {
    fs::create_directories(logs());
    write_file(logs() / "agent.log.1", "one");
    write_file(logs() / "agent.log.2", "two");
    write_file(logs() / "agent.log.3", "three");
    // Ten bytes short of the limit, less than even an empty record needs, so the next line must
    // rotate.
    write_file(logs() / "agent.log", std::string(LOG_MAX_BYTES - 10, 'x'));
    setup_logging();

    log_info("新文件的第一行");

    // Each backup moves up one number: "two" lands in .3, "one" in .2 and the full log in .1,
    // while "three" is dropped.
    EXPECT_EQ(read_text(logs() / "agent.log.3"), "two");
    EXPECT_EQ(read_text(logs() / "agent.log.2"), "one");
    EXPECT_EQ(fs::file_size(logs() / "agent.log.1"), LOG_MAX_BYTES - 10);
    const auto lines = read_lines(logs() / "agent.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("新文件的第一行"), std::string::npos);
    // Four entries are agent.log and its three backups, so no agent.log.4 was made.
    EXPECT_EQ(std::distance(fs::directory_iterator(logs()), fs::directory_iterator()), 4);
}

TEST_F(LogSetupTest, OversizedRecordInAnEmptyFileDoesNotRotate) {
    const fs::path file = setup_logging();
    // This record is over the limit by itself, so moving the still empty file away first would
    // gain nothing. It is written whole, and the next line then finds the file too large and
    // rotates once.
    log_info(std::string(LOG_MAX_BYTES, 'y'));
    EXPECT_FALSE(fs::exists(logs() / "agent.log.1"));
    log_info("下一行");
    EXPECT_TRUE(fs::exists(logs() / "agent.log.1"));
    EXPECT_FALSE(fs::exists(logs() / "agent.log.2"));
    EXPECT_EQ(read_lines(file).size(), 1u);
}

TEST_F(LogSetupTest, FallsBackToStandardErrorWhenTheDirectoryCannotBeCreated) {
    // HOME below a regular file: no directory can be made there.
    const fs::path blocked = home_ / "not-a-directory";
    write_file(blocked, "x");
    point_home_at(blocked);
    // Built by hand because logs() still starts from home_, which point_home_at() leaves alone.
    const fs::path dir = blocked / ".config" / "Velanto" / "logs";

    ::testing::internal::CaptureStderr();
    // Both set-ups run while standard error is captured, so that a repeated warning would be seen.
    const fs::path first = setup_logging();
    const fs::path second = setup_logging();
    log_info("之后的行");
    const std::string err = ::testing::internal::GetCapturedStderr();

    // The intended path is returned even though no file can exist there.
    EXPECT_EQ(first, dir / "agent.log");
    EXPECT_EQ(second, first);
    EXPECT_EQ(log_path(), first);
    const auto warning = "WARNING 无法创建日志文件目录: " + dir.string() + "\n";
    EXPECT_NE(err.find(warning), std::string::npos) << err;
    // The first and the last match are at the same position only when the warning occurs once.
    EXPECT_EQ(err.find(warning), err.rfind(warning)) << "warned twice";
    EXPECT_NE(err.find("INFO  之后的行\n"), std::string::npos) << err;
}

TEST_F(LogSetupTest, ConcurrentWritersLeaveWholeLines) {
    const fs::path file = setup_logging();
    constexpr int THREADS = 8;
    constexpr int LINES = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; ++t)
        writers.emplace_back([t] {
            for (int n = 0; n < LINES; ++n)
                log_info("线程 " + std::to_string(t) + " 第 " + std::to_string(n) + " 行 " +
                         std::string(40, 'z'));
        });
    for (auto& w : writers) w.join();

    // The fixed tail of 40 letters has to be complete, so a line cut short or mixed with another
    // fails the match.
    const std::regex whole(STAMP + "INFO  线程 (\\d+) 第 (\\d+) 行 z{40}");
    std::set<std::pair<int, int>> seen;
    for (const auto& line : read_lines(file)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
    }
    // 8 threads with 300 lines each give 2400 different pairs, and a lost line leaves fewer. Only
    // agent.log is read, so the count also relies on all lines fitting below the rotation limit.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(THREADS * LINES));
}

}  // namespace
