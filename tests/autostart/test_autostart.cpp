// The entry that starts the agent with the user's session, each kind in a real temporary folder
// (the XDG desktop entry, the macOS LaunchAgent) or against a stand-in registry (the Run key; the
// real registry is written under Wine, tests/wine): what the entry starts is read back the way
// the system reads it, a new path replaces the old one, and the entry goes when it is switched off.
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <map>

#include "agent/autostart/autostart_launchd.h"
#include "agent/autostart/autostart_runkey.h"
#include "agent/autostart/autostart_xdg.h"
#include "agent/updater/process/child_process.h"
#include "support/files.h"

using namespace velanto;
using namespace velanto::fixture;

namespace {

// Paths with every character the desktop entry's Exec key reserves, blanks and Chinese.
const char* const AWKWARD_PATHS[] = {
    "/opt/velanto/velanto_agent",
    "/home/舞台 左/Velanto agent/velanto_agent",
    "/tmp/a\"quote/velanto_agent",
    "/tmp/$HOME/`id`/velanto_agent",
    "/tmp/back\\slash/velanto_agent",
    "/tmp/100%/%f/velanto_agent",
    "/tmp/';&|<>*?#()~ \t/velanto_agent",
};

// The program an Exec value starts, read as desktops read a .desktop file: the
// string escapes first, then "%%", then the quoting, whose rules inside double quotes are the
// shell's (a real /bin/sh unquotes it here).
std::string program_of_exec(const std::string& value) {
    // First pass, the string escapes: four backslashes in the file become two here, and the
    // shell's double quotes later make them one. An escape not listed yields the character itself.
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            unescaped += next == 's' ? ' ' : next == 't' ? '\t' : next == 'n' ? '\n' : next;
        } else {
            unescaped += value[i];
        }
    }
    // Second pass: "100%%/%%f" becomes "100%/%f". A single "%" would be a field code the desktop
    // replaces, so it fails the test.
    std::string fields;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        if (unescaped[i] == '%') {
            EXPECT_TRUE(i + 1 < unescaped.size() && unescaped[i + 1] == '%') << "a field code in " << value;
            ++i;
        }
        fields += unescaped[i];
    }
    ChildSpec shell;
    // printf repeats '%s' for each argument and adds no newline, so a badly quoted path shows up:
    // "a b" split into two words comes out as "ab", and an unprotected $HOME or `id` comes out
    // expanded.
    shell.argv = {"/bin/sh", "-c", "printf '%s' " + fields};
    shell.output = ChildOutput::Capture;
    const ChildResult r = run_child(shell, 10);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

std::string exec_line(const std::string& entry) {
    // The leading newline ties the match to the start of a line, so a key such as TryExec is not
    // taken for it. The pattern is 6 characters long, hence the step to the value.
    const std::size_t at = entry.find("\nExec=");
    if (at == std::string::npos) return {};
    const std::size_t from = at + 6;
    // Without a closing newline `find` gives npos, and substr then takes everything to the end.
    return entry.substr(from, entry.find('\n', from) - from);
}

class AutostartTest : public ::testing::Test {
protected:
    // Each test gets its own fixture and so its own folder, which QTemporaryDir removes
    // afterwards.
    std::filesystem::path dir() const { return std::filesystem::path(tmp_.path().toStdString()); }

private:
    QTemporaryDir tmp_;
};

}  // namespace

TEST_F(AutostartTest, TheXdgEntryStartsExactlyTheProgramItNamesAndIsReplacedAndRemoved) {
    const std::filesystem::path folder = dir() / "config" / "autostart";  // made by the first write
    XdgAutostart entry(folder);
    const std::filesystem::path file = folder / XDG_AUTOSTART_FILE;
    EXPECT_EQ(entry.where(), file.string());
    // One entry object writes every path to the same file, so each round also shows that the
    // previous path was replaced.
    for (const char* path : AWKWARD_PATHS) {
        SCOPED_TRACE(path);
        // An empty string means success; anything else is the reason for the failure.
        ASSERT_EQ(entry.enable(path), "");
        const std::string written = read_text(file);
        EXPECT_TRUE(written.starts_with("[Desktop Entry]\nType=Application\n")) << written;
        EXPECT_EQ(program_of_exec(exec_line(written)), path) << exec_line(written);
    }
    // No temporary file may stay beside the entry, where it would litter the user's autostart
    // folder.
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
    // A line break would end the Exec line early, so such a path has no valid form and gives no
    // value.
    EXPECT_FALSE(desktop_exec("/tmp/line\nbreak").has_value());
    EXPECT_NE(entry.enable("/tmp/line\nbreak"), "");
    // The last path the loop enabled must still be the one in the file.
    EXPECT_EQ(program_of_exec(exec_line(read_text(file))), AWKWARD_PATHS[std::size(AWKWARD_PATHS) - 1])
        << "a refused path leaves the entry as it was";

    ASSERT_EQ(entry.disable(), "");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(entry.disable(), "") << "nothing to remove is no failure";
    EXPECT_TRUE(std::filesystem::exists(folder)) << "the desktop's folder stays";
}

TEST_F(AutostartTest, AnXdgFolderThatCannotBeMadeIsTold) {
    // A regular file named "config" makes it impossible to create "config/autostart" below it.
    write_file(dir() / "config", "a file where the folder would be");
    XdgAutostart entry(dir() / "config" / "autostart");
    const std::string failed = entry.enable("/opt/velanto/velanto_agent");
    // Looks just for the path in the message, leaving the rest of the wording free.
    EXPECT_NE(failed.find((dir() / "config").string()), std::string::npos) << failed;
}

// An empty and a relative config home both fall back to the home folder; a relative one would
// otherwise depend on the directory the agent was started from.
TEST(XdgAutostartDir, FollowsAnAbsoluteXdgConfigHomeElseTheHomesConfigFolder) {
    const struct {
        const char* config_home;
        const char* expected;
    } cases[] = {
        {"", "/home/show/.config/autostart"},
        {"/srv/cfg", "/srv/cfg/autostart"},
        {"relative/cfg", "/home/show/.config/autostart"},
    };
    for (const auto& c : cases) EXPECT_EQ(xdg_autostart_dir(c.config_home, "/home/show"), c.expected) << c.config_home;
}

TEST_F(AutostartTest, TheLaunchAgentRunsTheProgramItNamesAtAGraphicalLogInAndIsReplacedAndRemoved) {
    const std::filesystem::path folder = dir() / "Library" / "LaunchAgents";
    LaunchAgentAutostart entry(folder);
    const std::filesystem::path file = folder / "com.velanto.agent.plist";
    EXPECT_EQ(entry.where(), file.string());
    // The second path holds blanks, Chinese and the characters XML reserves, so it survives only
    // if the writer escapes them.
    for (const char* path : {"/Applications/Velanto.app/Contents/MacOS/velanto_agent",
                             "/Users/舞台/A & B <C>/Velanto.app/Contents/MacOS/velanto_agent"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(entry.enable(path), "");
        // Read as a property list: each key followed by its value.
        QXmlStreamReader xml(QByteArray::fromStdString(read_text(file)));
        std::map<std::string, std::string> values;
        std::vector<std::string> arguments;
        // Holds the latest key read, since a property list pairs a key with the element that
        // follows it rather than nesting the two.
        std::string key;
        while (!xml.atEnd()) {
            xml.readNext();
            if (!xml.isStartElement()) continue;
            const QString tag = xml.name().toString();
            if (tag == QStringLiteral("key")) {
                key = xml.readElementText().toStdString();
            } else if (tag == QStringLiteral("array")) {
                // The inner loop reads the array's children and stops at its end tag, so its
                // strings go to `arguments` and do not reach `values`.
                EXPECT_EQ(key, "ProgramArguments");
                while (xml.readNextStartElement()) arguments.push_back(xml.readElementText().toStdString());
            } else if (tag == QStringLiteral("string") || tag == QStringLiteral("true")) {
                // `<true/>` carries its value in the tag name and has no text, so the name is
                // stored instead.
                values[key] = tag == QStringLiteral("true") ? "true" : xml.readElementText().toStdString();
            }
        }
        // atEnd() also turns true on a parse error, so without this check a broken file would look
        // like one that merely ended early.
        ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
        // The path must be one single argument: launchd passes the array's strings on as they are,
        // without splitting at blanks.
        EXPECT_EQ(arguments, std::vector<std::string>{path});
        EXPECT_EQ(values["Label"], "com.velanto.agent");
        EXPECT_EQ(values["RunAtLoad"], "true");
        // "Aqua" limits the agent to graphical login sessions, so a login over SSH does not start
        // it.
        EXPECT_EQ(values["LimitLoadToSessionType"], "Aqua");
        EXPECT_EQ(values["ProcessType"], "Interactive");
    }
    ASSERT_EQ(entry.disable(), "");
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(entry.disable(), "");
}

TEST(RunKeyAutostart, TheRunValueHoldsTheQuotedProgramAndTheRegistrysFailureIsTold) {
    std::map<std::string, std::string> run_key;
    // Stands for the registry's answer: while empty, calls succeed; otherwise they change nothing
    // and return this text. Both lambdas capture by reference, so the test can switch it midway.
    std::string refuse;
    RunKeyAutostart entry({[&](const std::string& name, const std::string& data) {
                               if (refuse.empty()) run_key[name] = data;
                               return refuse;
                           },
                           [&](const std::string& name) {
                               if (refuse.empty()) run_key.erase(name);
                               return refuse;
                           }});
    EXPECT_EQ(entry.where(), "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Velanto agent");
    ASSERT_EQ(entry.enable("C:\\Program Files\\Velanto\\velanto_agent.exe"), "");
    // The quotes belong to the stored data: Windows reads the value as a command line, where the
    // blank in "Program Files" could otherwise end the program's name.
    EXPECT_EQ(run_key, (std::map<std::string, std::string>{
                           {"Velanto agent", "\"C:\\Program Files\\Velanto\\velanto_agent.exe\""}}));
    ASSERT_EQ(entry.enable("D:\\演出\\velanto_agent.exe"), "");
    // Same value name, new data: a moved program replaces its entry instead of adding a second
    // one.
    EXPECT_EQ(run_key["Velanto agent"], "\"D:\\演出\\velanto_agent.exe\"");
    // A quote inside the path would close the surrounding quotes early, so it is refused before
    // the registry is written.
    EXPECT_NE(entry.enable("C:\\a\"b\\velanto_agent.exe"), "");
    EXPECT_EQ(run_key["Velanto agent"], "\"D:\\演出\\velanto_agent.exe\"") << "unchanged";

    refuse = "拒绝访问。";
    // The failure names the place first, then the registry's own words.
    EXPECT_EQ(entry.disable(), entry.where() + ": 拒绝访问。");
    // The refused removal left the value in place; once the refusal is lifted, the same call
    // succeeds.
    EXPECT_EQ(run_key.size(), 1u);
    refuse.clear();
    ASSERT_EQ(entry.disable(), "");
    EXPECT_TRUE(run_key.empty());
}
