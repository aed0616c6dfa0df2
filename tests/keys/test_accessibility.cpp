// The macOS accessibility permission: the framework calls against stand-in libraries, and the
// system tools as fake executables first on PATH.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <chrono>
#include <csignal>
#include <cerrno>
#include <string>
#include <vector>

#include "agent/keys/keysender_accessibility.h"
#include "agent/keys/keysender_errors.h"
#include "fake_macos_control.h"

using namespace velanto;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr char MISSING_LIBRARY[] = "/nonexistent/Library/Missing";
constexpr char FRAMEWORK_MISSING[] = "ApplicationServices 框架加载失败，无法检测辅助功能权限";

class AccessibilityTest : public ::testing::Test {
protected:
    FakeMac mac;
    AccessibilityFrameworks frameworks{FAKE_APPSERVICES, FAKE_COREFOUNDATION};
};

TEST_F(AccessibilityTest, TrustedOnlyAsksTheSystem) {
    for (int answer : {0, 1}) {
        mac.reset();
        mac.set("trusted", answer);
        EXPECT_EQ(frameworks.trusted(), answer == 1);
        // The single expected line also proves that no prompt is asked for: the call with options
        // would show in the journal.
        EXPECT_THAT(mac.journal(), ElementsAre("AXIsProcessTrusted() = " + std::to_string(answer)));
    }
}

TEST_F(AccessibilityTest, RequestPassesThePromptOptionThenReleasesDictionaryAndKey) {
    for (int answer : {0, 1}) {
        mac.reset();
        mac.set("trusted", answer);
        EXPECT_EQ(frameworks.request_permission(), answer == 1);
        // The order matters: the key has to be in the dictionary before the check reads it, and
        // both objects stay alive until the check has returned. Each came from a Create call, so
        // each is released exactly once.
        EXPECT_THAT(
            mac.journal(),
            ElementsAre(
                "string#1 = CFStringCreateWithCString(null, \"AXTrustedCheckOptionPrompt\", "
                "134217984)",
                "dict#2{} = CFDictionaryCreateMutable(null, 1, type callbacks)",
                "CFDictionarySetValue(dict#2{}, string#1, true)",
                "AXIsProcessTrustedWithOptions(dict#2{AXTrustedCheckOptionPrompt: true}) = " +
                    std::to_string(answer),
                "CFRelease(dict#2{AXTrustedCheckOptionPrompt: true})", "CFRelease(string#1)"));
    }
}

// Without a usable options dictionary the request falls back to the plain test, which shows no
// prompt. The dictionary is tried even after the key failed, and only the object that exists is
// released, since CFRelease must not be given null.
TEST_F(AccessibilityTest, RequestWithoutPromptOptionsOnlyTestsAndReleasesWhatWasMade) {
    struct Case {
        const char* name;
        const char* core_foundation;
        const char* knob;
        std::vector<std::string> journal;
    } cases[] = {
        {"CoreFoundation missing", MISSING_LIBRARY, nullptr, {"AXIsProcessTrusted() = 1"}},
        {"dictionary not created", FAKE_COREFOUNDATION, "fail_dictionary",
         {"string#1 = CFStringCreateWithCString(null, \"AXTrustedCheckOptionPrompt\", 134217984)",
          "null = CFDictionaryCreateMutable(null, 1, type callbacks)", "CFRelease(string#1)",
          "AXIsProcessTrusted() = 1"}},
        {"key not created", FAKE_COREFOUNDATION, "fail_string",
         {"null = CFStringCreateWithCString(null, \"AXTrustedCheckOptionPrompt\", 134217984)",
          "dict#1{} = CFDictionaryCreateMutable(null, 1, type callbacks)", "CFRelease(dict#1{})",
          "AXIsProcessTrusted() = 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessibilityFrameworks partial(FAKE_APPSERVICES, c.core_foundation);
        // The reset also clears the knobs: fail_dictionary from the second case would otherwise
        // keep the third from making its dict#1.
        mac.reset();
        mac.set("trusted", 1);
        if (c.knob) mac.set(c.knob, 1);
        EXPECT_TRUE(partial.request_permission());
        EXPECT_EQ(mac.journal(), c.journal);
    }
}

TEST_F(AccessibilityTest, WithoutApplicationServicesNeitherTestIsPossible) {
    struct Case {
        const char* name;
        const char* application_services;
    } cases[] = {
        {"library missing", MISSING_LIBRARY},
        // Loads, but lacks the AX functions: no better than a library that failed to load.
        {"library lacks the functions", FAKE_COREFOUNDATION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccessibilityFrameworks broken(c.application_services, FAKE_COREFOUNDATION);
        mac.reset();
        for (auto test : {&AccessibilityFrameworks::trusted,
                          &AccessibilityFrameworks::request_permission}) {
            try {
                (broken.*test)();
                ADD_FAILURE() << "no error";
            } catch (const AccessibilityCheckError& e) {
                EXPECT_STREQ(e.what(), FRAMEWORK_MISSING);
            }
        }
        // Nothing was called on either library, so the failure comes before a key string or
        // dictionary is made.
        EXPECT_THAT(mac.journal(), IsEmpty());
    }
}

// ---- system tools ----

class ScopedPath {
public:
    // PATH belongs to the whole process and is inherited by the tools it starts. The old value is
    // saved in the initializer, before the body overwrites it.
    explicit ScopedPath(const QByteArray& path) : saved_(qgetenv("PATH")) { qputenv("PATH", path); }
    ~ScopedPath() { qputenv("PATH", saved_); }

private:
    QByteArray saved_;
};

class ToolTest : public ::testing::Test {
protected:
    QTemporaryDir bin;

    // A fake tool in `bin` that records its arguments in <tool>.args and then runs `body`.
    QString write_tool(const char* name, const std::string& body) {
        const QString path = bin.filePath(QString::fromLatin1(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        // Written whole, then renamed: a test that waits for the file never reads half of it.
        file.write(("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args.part\" && mv \"$0.args.part\" \"$0.args\"\n" +
                    body + "\n")
                       .c_str());
        // Closing writes out the buffered script, and a file still open for writing may be refused
        // execution.
        file.close();
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    // `bin` comes first so that a fake hides a real tool; the system directories stay because the
    // scripts call mv, head and sleep.
    QByteArray path_with_bin() const { return bin.path().toUtf8() + ":/usr/bin:/bin"; }
    QByteArray read(const QString& path) const {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(ToolTest, ResetAccessibilityEntryReportsWhetherTccutilSucceeded) {
    struct Case {
        const char* name;
        const char* body;  // null: no tccutil at all
        bool result;
    } cases[] = {
        {"success", "exit 0", true},
        {"non-zero exit", "exit 1", false},
        {"killed by a signal", "kill -9 $$", false},
        // More output than a pipe holds: discarded output must not block the tool.
        {"chatty success", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; exit 0", true},
        {"missing", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the previous case's tool, or the missing case would still find one.
        QFile::remove(bin.filePath("tccutil"));
        if (c.body) write_tool("tccutil", c.body);
        // For the missing case PATH holds `bin` alone, so a real tccutil on the machine cannot be
        // found either.
        ScopedPath path(c.body ? path_with_bin() : bin.path().toUtf8());
        EXPECT_EQ(reset_accessibility_entry(), c.result);
        if (c.body) {
            EXPECT_EQ(read(bin.filePath("tccutil.args")), "reset\nAccessibility\ncom.velanto.agent\n");
        }
    }
}

TEST_F(ToolTest, ResetAccessibilityEntryKillsATccutilThatOutlastsTheLimit) {
    // exec keeps the shell's process id, so the number in the pid file is that of the sleep
    // itself.
    write_tool("tccutil", "echo $$ > \"$0.pid\"\nexec sleep 60");
    ScopedPath path(path_with_bin());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(reset_accessibility_entry(1.0));
    // Well short of the tool's own 60 s: the limit ended the wait, not the tool.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    const QByteArray pid = read(bin.filePath("tccutil.pid")).trimmed();
    // An empty text would become 0, and kill(0, 0) addresses the test's own process group and
    // succeeds.
    ASSERT_FALSE(pid.isEmpty());
    // Signal 0 only asks whether the process exists. A killed child that nobody had waited for
    // would still be found, so ESRCH shows that it was reaped too.
    EXPECT_EQ(::kill(pid.toInt(), 0), -1) << "tccutil still runs";
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ToolTest, OpenAccessibilitySettingsReturnsWithoutWaitingForOpen) {
    // The fake runs until its own file is gone with the test's temporary directory, so
    // returning at all shows that nobody waited for it.
    write_tool("open", "i=0; while [ -e \"$0\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done");
    ScopedPath path(path_with_bin());
    open_accessibility_settings();

    const QString args = bin.filePath("open.args");
    // The tool may write its arguments only after the call has returned, so the test polls for the
    // file, giving up after 20 s.
    QDeadlineTimer deadline(std::chrono::seconds(20));
    while (!QFile::exists(args) && !deadline.hasExpired()) QThread::msleep(20);
    EXPECT_EQ(read(args),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n");
}

TEST_F(ToolTest, OpenAccessibilitySettingsRaisesWhenOpenCannotStart) {
    // `bin` is empty here and is the whole PATH, so no `open` can be found.
    ScopedPath path(bin.path().toUtf8());
    EXPECT_THROW(open_accessibility_settings(), std::runtime_error);
}

}  // namespace
