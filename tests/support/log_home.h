#pragma once
// Logging into a throw-away application data directory for a whole test program: each program
// that reads its log lines registers it once,
//   const auto* const log_env = ::testing::AddGlobalTestEnvironment(new velanto::fixture::LogHome);

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>
#include <string>

#include "agent/log/logsetup.h"

namespace velanto::fixture {

class LogHome : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        qputenv("HOME", dir_.path().toUtf8());
        setup_logging();
    }

private:
    QTemporaryDir dir_;
};

// The log file's text so far.
inline std::string log_text() {
    flush_log();
    std::ifstream in(log_path().value());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace velanto::fixture
