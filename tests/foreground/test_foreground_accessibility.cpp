// The macOS foreground against stand-in frameworks: which program is in front, bringing the
// target forward and the programs with a window on screen, through the target check the fire
// thread runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/foreground/foreground_accessibility.h"
#include "agent/foreground/target_check.h"
#include "fake_macos_control.h"

using namespace velanto;
using ::testing::ElementsAre;

namespace {

// A path that does not exist, so loading the library from it fails.
constexpr char MISSING[] = "/nonexistent/Library/Missing";
constexpr int PLAYER = 101;
constexpr int BROWSER = 202;
constexpr int HELPER = 303;  // another user's: its path cannot be read
constexpr int NOTES = 404;   // its only window minimised

// The order is ApplicationServices, CoreFoundation, CoreGraphics, libproc; the missing library
// rows below depend on it.
const MacLibraryPaths FAKE_PATHS{FAKE_APPSERVICES, FAKE_COREFOUNDATION, FAKE_COREGRAPHICS,
                                 FAKE_LIBPROC};

// A desktop: the menu bar above everything, the browser's window in front of the player's, a
// helper, a minimised editor and the Dock.
class MacForegroundTest : public ::testing::Test {
  protected:
    // Windows are added from front to back. The cases call this again after each reset, so it must
    // build the whole desktop by itself.
    void SetUp() override {
        mac.add_process(PLAYER, "/Applications/Player.app/Contents/MacOS/Player");
        mac.add_process(BROWSER, "/Applications/Browser.app/Contents/MacOS/Browser");
        mac.add_process(NOTES, "/System/Applications/Notes.app/Contents/MacOS/Notes");
        mac.add_process(500, "/System/Library/CoreServices/SystemUIServer");
        // The third argument is the window layer. The menu bar at 25 and the Dock at 20 are not on
        // the normal layer 0, and neither may show up among the programs.
        mac.add_window(500, "SystemUIServer", 25);
        mac.add_window(BROWSER, "Browser");
        mac.add_window(PLAYER, "Player");
        // No add_process goes with it, so there is no path to take a name from and the window
        // list's "Helper" has to serve.
        mac.add_window(HELPER, "Helper");
        mac.add_window(NOTES, "Notes", 0, false);
        // A second window of the same program, which must not list the player twice.
        mac.add_window(PLAYER, "Player");
        mac.add_window(0, "Window Server");
        mac.add_window(600, "Dock", 20);
    }

    // Each accessibility message goes to an element whose messaging timeout was set first.
    void expect_messages_time_out() const {
        // Filled while the journal is read in order, so a timeout set after a message does not
        // count for it.
        std::vector<std::string> timed;
        for (const std::string& line : mac.journal()) {
            const auto open = line.find('(');
            // Takes the text between "(" and the first "," or ")": from "F(E, 0.250000) = 0" it
            // gets "E". A line without a bracket comes out whole and matches none of the calls
            // below.
            const std::string element =
                line.substr(open + 1, line.find_first_of(",)", open) - open - 1);
            if (line.starts_with("AXUIElementSetMessagingTimeout(")) {
                // Compares the whole line, so the quarter of a second and the success code 0 are
                // checked together.
                EXPECT_EQ(line, "AXUIElementSetMessagingTimeout(" + element + ", 0.250000) = 0");
                timed.push_back(element);
            } else if (line.starts_with("AXUIElementCopyAttributeValue(") ||
                       line.starts_with("AXUIElementSetAttributeValue(")) {
                EXPECT_THAT(timed, ::testing::Contains(element)) << line;
            }
        }
    }

    // Tells whether any program was asked to come to the front since the journal was last cleared.
    bool asked_frontmost() const {
        for (const std::string& line : mac.journal())
            if (line.starts_with("AXUIElementSetAttributeValue(")) return true;
        return false;
    }

    FakeMac mac;
    MacForeground apps{FAKE_PATHS};
};

TEST_F(MacForegroundTest, ListsEachProgramWithANormalWindowOnScreenOnceByItsExecutable) {
    // Sorted by name: in the window order the player would come before the helper.
    EXPECT_THAT(apps.visible_programs(), ElementsAre("Browser", "Helper", "Player"));
    // Framework objects the query obtained must be released again, or each look would leak some.
    EXPECT_EQ(mac.live_objects(), 0);
}

TEST_F(MacForegroundTest, BringsTheTargetForwardAndRefusesKeysWhileItIsNotInFront) {
    const std::string NO_PERMISSION = "AXError -25211，本程序没有辅助功能权限";
    const std::string TOLD = "macOS 无法告知前台程序：" + NO_PERMISSION;
    // Two layers of text: the inner part is the error of the macOS foreground, the outer part is
    // added by bring_target_forward.
    const auto refused = [](const std::string& error) {
        return "无法将目标程序 player 切换到前台：macOS 拒绝将 player 切换到前台（" + error + "）";
    };
    // The check repeats the failed attempt after its own refusal, so the reason is not lost.
    const auto browser_kept = [](const std::string& forward) {
        return "前台程序是 Browser，不是目标程序 player，未按键；" + forward;
    };
    const std::string HANGS = "AXError -25204，程序没有响应";
    // A code without a known meaning is reported as the bare number.
    const std::string UNNAMED = "AXError -25299";
    struct Case {
        const char* name;
        int focused_pid;
        const char* target;
        int focused_error;
        int frontmost_error;
        // False where the attempt must end before any request: the target is already in front, has
        // no window on screen, or the front program cannot be told.
        bool asked_frontmost;
        std::optional<std::string> forward_failure;
        std::string front;
        std::optional<std::string> refusal;
    } cases[] = {
        {"target in front", PLAYER, "player", 0, 0, false, std::nullopt, "Player", std::nullopt},
        {"another program in front", BROWSER, "player", 0, 0, true, std::nullopt, "Player",
         std::nullopt},
        {"nothing focused", 0, "Player", 0, 0, true, std::nullopt, "Player", std::nullopt},
        {"named by its window list name", BROWSER, "helper", 0, 0, true, std::nullopt, "Helper",
         std::nullopt},
        {"bringing forward refused", BROWSER, "player", 0, -25211, true, refused(NO_PERMISSION),
         "Browser", browser_kept(refused(NO_PERMISSION))},
        {"the target hangs", BROWSER, "player", 0, -25204, true, refused(HANGS), "Browser",
         browser_kept(refused(HANGS))},
        {"an error without words", BROWSER, "player", 0, -25299, true, refused(UNNAMED), "Browser",
         browser_kept(refused(UNNAMED))},
        {"target minimised", BROWSER, "notes", 0, 0, false,
         "目标程序 notes 未运行（没有可见窗口），无法切换到前台", "Browser",
         "目标程序 notes 未运行（没有可见窗口），前台程序是 Browser，未按键"},
        {"target not running", PLAYER, "editor", 0, 0, false,
         "目标程序 editor 未运行（没有可见窗口），无法切换到前台", "Player",
         "目标程序 editor 未运行（没有可见窗口），前台程序是 Player，未按键"},
        {"front cannot be told", BROWSER, "player", -25211, 0, false,
         "无法将目标程序 player 切换到前台：" + TOLD, "",
         "无法确认前台程序（" + TOLD + "），不是确认的目标程序 player，未按键"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mac.set("focused_pid", c.focused_pid);
        mac.set("focused_error", c.focused_error);
        mac.set("frontmost_error", c.frontmost_error);
        const ForwardAttempt forward = bring_target_forward(apps, c.target);
        EXPECT_EQ(forward.failure, c.forward_failure);
        EXPECT_EQ(asked_frontmost(), c.asked_frontmost);
        const TargetCheck check = check_target(apps, c.target, forward);
        // Empty in the row where the front cannot be told, although the browser holds the focus
        // there.
        EXPECT_EQ(check.front, c.front);
        EXPECT_EQ(check.refusal, c.refusal);
        EXPECT_EQ(mac.live_objects(), 0);
        expect_messages_time_out();
        // Clears the journal and the error settings. Without it, asked_frontmost would still find
        // the requests of earlier rows, and the rows that expect none would fail.
        mac.reset();
        SetUp();
    }
}

TEST_F(MacForegroundTest, AMissingLibraryOrWindowListIsNamedByEveryQuery) {
    struct Case {
        MacLibraryPaths paths;
        const char* error;
    } cases[] = {
        {{MISSING, FAKE_COREFOUNDATION, FAKE_COREGRAPHICS, FAKE_LIBPROC},
         "ApplicationServices 框架加载失败，无法查询前台程序"},
        {{FAKE_APPSERVICES, MISSING, FAKE_COREGRAPHICS, FAKE_LIBPROC},
         "CoreFoundation 框架加载失败，无法查询前台程序"},
        {{FAKE_APPSERVICES, FAKE_COREFOUNDATION, MISSING, FAKE_LIBPROC},
         "CoreGraphics 框架加载失败，无法查询前台程序"},
        {{FAKE_APPSERVICES, FAKE_COREFOUNDATION, FAKE_COREGRAPHICS, MISSING},
         "libproc 加载失败，无法查询前台程序"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // Constructing with a missing library must succeed; the error is due only when something
        // is asked.
        MacForeground broken(c.paths);
        EXPECT_THROW(
            try { broken.front_program(); } catch (const ForegroundError& e) {
                EXPECT_STREQ(e.what(), c.error);
                // The message is checked inside, then the error is thrown on so that EXPECT_THROW
                // can check its type. If nothing is thrown, EXPECT_THROW fails by itself.
                throw;
            },
            ForegroundError);
        EXPECT_THROW(broken.bring_forward("player"), ForegroundError);
        EXPECT_THROW(broken.visible_programs(), ForegroundError);
    }
    // This machine has no macOS frameworks: the macOS foreground exists and says so.
    const auto system = system_foreground("darwin");
    // Stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(system, nullptr);
    EXPECT_THROW(system->front_program(), ForegroundError);

    // All libraries load this time, but the system hands out no window list.
    mac.set("no_window_list", 1);
    EXPECT_THROW(
        try { apps.visible_programs(); } catch (const ForegroundError& e) {
            EXPECT_STREQ(e.what(), "macOS 未给出窗口列表，无法列出程序");
            throw;
        },
        ForegroundError);
    // The target is looked up in the window list, so a missing list is an error and not a plain
    // "not running".
    EXPECT_THROW(apps.bring_forward("player"), ForegroundError);
}

}  // namespace
