#pragma once
// A throw-away application data directory (through HOME) for one test, with the settings file and
// the log file inside it.

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent/log/logsetup.h"
#include "agent/session/settings_file.h"

namespace velanto::fixture {

// HOME points into a fresh temporary directory for the life of the object, and XDG_CONFIG_HOME
// to its .config (where the session's autostart entry goes); the log file is set up anew below it.
class AppHome {
public:
    AppHome()
        : old_home_(qgetenv("HOME")),
          had_config_home_(qEnvironmentVariableIsSet("XDG_CONFIG_HOME")),
          old_config_home_(qgetenv("XDG_CONFIG_HOME")) {
        EXPECT_TRUE(dir_.isValid());
        qputenv("HOME", dir_.path().toUtf8());
        qputenv("XDG_CONFIG_HOME", (dir_.path() + QStringLiteral("/.config")).toUtf8());
        detail::reset_logging_for_test();
    }
    ~AppHome() {
        qputenv("HOME", old_home_);
        if (!had_config_home_) qunsetenv("XDG_CONFIG_HOME");
        else qputenv("XDG_CONFIG_HOME", old_config_home_);
        detail::reset_logging_for_test();
    }
    std::filesystem::path path() const { return dir_.path().toStdString(); }

    void write_config(const std::string& text) const {
        std::filesystem::create_directories(config_path().parent_path());
        QFile f(QString::fromStdString(config_path().string()));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.data(), qint64(text.size()));
    }
    std::string read_config() const { return read_file(config_path()); }
    std::string read_log() const {
        flush_log();
        return read_file(log_dir() / LOG_FILE_NAME);
    }

    static std::string read_file(const std::filesystem::path& path) {
        QFile f(QString::fromStdString(path.string()));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return f.readAll().toStdString();
    }

private:
    QByteArray old_home_;
    bool had_config_home_;
    QByteArray old_config_home_;
    QTemporaryDir dir_;
};

}  // namespace velanto::fixture
