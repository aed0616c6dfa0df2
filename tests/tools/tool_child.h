#pragma once
// A developer tool (velanto-probe, velanto-room-server) as a real child process with its
// standard output split into lines, in a throw-away home.

#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// The build names the directory of velanto-probe and velanto-room-server; without the tools
// (a system without POSIX signals) there is nothing to test.
#ifndef VELANTO_TOOLS_DIR
#define VELANTO_TOOLS_DIR ""
#endif
#define SKIP_WITHOUT_TOOLS() \
    if (!*VELANTO_TOOLS_DIR) GTEST_SKIP() << "tools not built"

namespace velanto::fixture {

// A tool as a child process with its standard output split into lines.
class Child {
  public:
    Child(const std::string& program, const QStringList& args,
          const std::map<QString, QString>& extra_env = {}) {
        // A throw-away home: nothing may touch the user's settings or log.
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());
        for (const auto& [name, value] : extra_env) env.insert(name, value);
        process_.setProcessEnvironment(env);
        const QString name = QString::fromStdString(program);
        process_.start(name.startsWith('/') ? name : QString(VELANTO_TOOLS_DIR) + "/" + name, args);
        started_ = process_.waitForStarted(5000);
    }
    ~Child() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    bool started() const { return started_; }
    QString home() const { return home_.path(); }

    // Waits until a line of standard output contains `part`; returns it, or "" on time-out.
    std::string wait_line(const std::string& part, double timeout_s = 10.0) {
        return wait_count(part, 1, timeout_s);
    }
    // Waits until `n` lines contain `part`; returns the n-th.
    std::string wait_count(const std::string& part, std::size_t n, double timeout_s = 10.0) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
        for (;;) {
            read();
            std::size_t seen = 0;
            for (auto& line : lines_)
                if (line.find(part) != std::string::npos && ++seen == n) return line;
            if (std::chrono::steady_clock::now() > deadline ||
                process_.state() == QProcess::NotRunning)
                return {};
            process_.waitForReadyRead(50);
        }
    }
    void write_line(const std::string& line) {
        process_.write(QByteArray::fromStdString(line + "\n"));
        process_.waitForBytesWritten(1000);
    }
    void close_stdin() { process_.closeWriteChannel(); }
    void signal(int signo) { ::kill(static_cast<pid_t>(process_.processId()), signo); }
    // The exit code once it ended in time and by itself, else -1.
    int wait_exit(double timeout_s = 10.0) {
        if (!process_.waitForFinished(static_cast<int>(timeout_s * 1000))) return -1;
        read();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    const std::vector<std::string>& lines() {
        read();
        return lines_;
    }
    std::string all_output() {
        read();
        return out_ + err_;
    }
    std::string standard_output() {
        read();
        return out_;
    }
    std::string standard_error() {
        read();
        return err_;
    }

  private:
    void read() {
        out_ += process_.readAllStandardOutput().toStdString();
        err_ += process_.readAllStandardError().toStdString();
        for (std::size_t nl; (nl = out_.find('\n', consumed_)) != std::string::npos;
             consumed_ = nl + 1)
            lines_.push_back(out_.substr(consumed_, nl - consumed_));
    }

    QTemporaryDir home_;
    QProcess process_;
    bool started_ = false;
    std::string out_, err_;
    std::size_t consumed_ = 0;
    std::vector<std::string> lines_;
};

}  // namespace velanto::fixture
