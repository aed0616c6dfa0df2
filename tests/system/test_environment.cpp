#include <gtest/gtest.h>

#include <QDateTime>
#include <QDir>
#include <QProcessEnvironment>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "agent/log/logsetup.h"
#include "agent/system/environment.h"

using namespace velanto;

namespace {

// Sets a variable for one test and puts back what was there.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        if (const char* before = std::getenv(name)) before_ = before;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedVariable() {
        before_ ? setenv(name_, before_->c_str(), 1) : unsetenv(name_);
        tzset();  // in case it was TZ
    }

private:
    const char* name_;
    std::optional<std::string> before_;
};

}  // namespace

// Qt's readings are the yardstick: the log and the child processes used them before these had
// to build without Qt.
TEST(Environment, ReadsVariablesAndTheHomeAsQtDoes) {
    ScopedVariable odd("VELANTO_ENV_PROBE", "a=b 值\tend");
    ScopedVariable empty("VELANTO_ENV_EMPTY", "");
    EXPECT_EQ(environment_variable("VELANTO_ENV_PROBE"), "a=b 值\tend");
    EXPECT_EQ(environment_variable("VELANTO_ENV_UNSET_NAME"), "");

    const QProcessEnvironment qt = QProcessEnvironment::systemEnvironment();
    std::map<std::string, std::string> expected;
    for (const QString& key : qt.keys()) expected[key.toStdString()] = qt.value(key).toStdString();
    EXPECT_EQ(process_environment(), expected);

    for (const char* home : {"/home/some one", "", static_cast<const char*>(nullptr)}) {
        ScopedVariable set("HOME", home);
        EXPECT_EQ(home_directory(), QDir::homePath().toStdString()) << (home ? home : "(unset)");
    }
}

TEST(Environment, LogTimeStampsAreLocalTimeAsQtFormatsThem) {
    using std::chrono::milliseconds;
    ScopedVariable zone("TZ", "CST-8");  // a POSIX rule: needs no time zone files
    tzset();
    for (const long long ms : {0LL, 999LL, 1'781'234'567'890LL, -1LL, -86'400'001LL, 4'102'444'800'123LL}) {
        const std::chrono::system_clock::time_point at{milliseconds(ms)};
        const std::string line = detail::format_line(at, LogLevel::INFO, "x");
        const std::string stamp =
            QDateTime::fromMSecsSinceEpoch(ms).toString("yyyy-MM-dd HH:mm:ss.zzz").toStdString();
        EXPECT_EQ(line, "[" + stamp + "] INFO  x") << ms;
    }
}
