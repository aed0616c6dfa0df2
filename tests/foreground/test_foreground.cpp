// Naming and matching programs, the words of the target check, and the Windows foreground
// behind stand-in window calls (the real ones run under Wine).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/foreground/foreground.h"
#include "agent/foreground/foreground_winapi.h"
#include "agent/foreground/target_check.h"

using namespace velanto;

// One trailing ".exe" is dropped from either side and letter case is ignored before comparing. So
// "player.exe.exe" comes down to "player.exe", which is not "player". An empty name matches
// nothing, not even another empty name, so an unknown front program cannot pass for a target.
TEST(Foreground, ProgramsMatchWithoutCaseAndWithoutATrailingExe) {
    struct Case {
        const char* program;
        const char* target;
        bool matches;
    } cases[] = {
        {"player", "player", true},         {"Player", "PLAYER", true},
        {"player.exe", "player", true},     {"player", "Player.EXE", true},
        {"player.exe", "player.exe", true}, {"player.exe.exe", "player", false},
        {"player2", "player", false},       {"layer", "player", false},
        {"", "", false},                    {".exe", "", false},
        {"播放器.exe", "播放器", true},
    };
    // The names are streamed because the rows have no titles; a failure then shows which pair
    // broke.
    for (const auto& c : cases) EXPECT_EQ(program_matches(c.program, c.target), c.matches) << c.program << " ~ " << c.target;
    EXPECT_EQ(program_name("/usr/bin/mpv"), "mpv");
    // Both kinds of path separator are cut, but the extension stays: dropping ".exe" belongs to
    // the comparison in program_matches, not to program_name.
    EXPECT_EQ(program_name(R"(C:\Program Files\Player\Player.exe)"), "Player.exe");
    EXPECT_EQ(program_name("mpv"), "mpv");
}

namespace {

// A system whose front program and running programs the test sets; bring_forward obeys or not.
class ScriptedForeground : public ForegroundApps {
public:
    // Empty means that nothing recognisable is in front.
    std::string front;
    std::vector<std::string> running;
    bool obeys = true;
    bool broken = false;
    // Counts the requests to come forward, including those the system ignores.
    int brought = 0;

    std::string front_program() override {
        if (broken) throw ForegroundError("X 显示不可用");
        return front;
    }
    // True says only that a running program matched and was asked. With obeys off the front stays
    // as it was, so a caller has to look at the front again before it sends keys.
    bool bring_forward(const std::string& target) override {
        if (broken) throw ForegroundError("X 显示不可用");
        for (const auto& p : running)
            if (program_matches(p, target)) {
                // Counted before obeys is looked at, so the row where the system keeps the browser
                // in front still expects 1.
                ++brought;
                if (obeys) front = p;
                return true;
            }
        return false;
    }
    std::vector<std::string> visible_programs() override {
        if (broken) throw ForegroundError("X 显示不可用");
        return running;
    }
};

}  // namespace

TEST(TargetCheck, BringsForwardOnlyWhenNeededAndRefusesKeysWhileAnotherIsInFront) {
    struct Case {
        const char* name;
        std::string front;
        std::vector<std::string> running;
        bool obeys;
        bool broken;
        // Empty when the attempt reported no error, which is also the case when the system quietly
        // kept another program in front. Only the later check finds that out.
        std::optional<std::string> forward_failure;
        int brought;
        // Empty means that the keys may go out.
        std::optional<std::string> refusal;
    } cases[] = {
        {"already in front", "Player.exe", {"Player.exe", "browser"}, true, false, std::nullopt, 0, std::nullopt},
        {"brought forward", "browser", {"Player.exe", "browser"}, true, false, std::nullopt, 1, std::nullopt},
        {"the system kept the other in front", "browser", {"Player.exe", "browser"}, false, false, std::nullopt, 1,
         "前台程序是 browser，不是目标程序 player，未按键"},
        {"not running", "browser", {"browser"}, true, false, "目标程序 player 未运行（没有可见窗口），无法切换到前台", 0,
         "目标程序 player 未运行（没有可见窗口），前台程序是 browser，未按键"},
        {"nothing in front", "", {"Player.exe"}, false, false, std::nullopt, 1,
         "前台没有可识别的程序窗口，不是目标程序 player，未按键"},
        {"the system cannot be asked", "", {}, true, true, "无法将目标程序 player 切换到前台：X 显示不可用", 0,
         "无法确认前台程序（X 显示不可用），不是确认的目标程序 player，未按键"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedForeground apps;
        apps.front = c.front;
        apps.running = c.running;
        apps.obeys = c.obeys;
        apps.broken = c.broken;
        // The attempt comes first because its result feeds the check. In the row "brought
        // forward", "player" matches the running "Player.exe", front changes from "browser" to
        // "Player.exe", brought becomes 1, and the check then finds the target in front and
        // refuses nothing.
        const ForwardAttempt forward = bring_target_forward(apps, "player");
        EXPECT_EQ(forward.failure, c.forward_failure);
        // A target already in front expects 0: bring_target_forward has to look at the front
        // before it asks for a change.
        EXPECT_EQ(apps.brought, c.brought);
        const TargetCheck check = check_target(apps, "player", forward);
        EXPECT_EQ(check.refusal, c.refusal);
        // A broken system throws instead of naming a front program, so there is nothing to
        // compare.
        if (!c.broken) {
            EXPECT_EQ(check.front, apps.front);
        }
    }
    // A system that refused the change is named in the refusal of the keys.
    ScriptedForeground refusing;
    refusing.front = "browser";
    refusing.running = {"Player.exe", "browser"};
    // The attempt is written by hand, since the scripted system has no way to refuse with words.
    // The target runs but is behind the browser, so the refusal names the front program first and
    // adds the failure after a "；".
    const TargetCheck check =
        check_target(refusing, "player", {"无法将目标程序 player 切换到前台：Windows 拒绝", true});
    EXPECT_EQ(check.refusal, "前台程序是 browser，不是目标程序 player，未按键；无法将目标程序 player 切换到前台：Windows 拒绝");
}

// Without a target any named program in front will do. The caller supplies the refusal for an
// empty front, and an error from the system is added to that same text in brackets.
TEST(TargetCheck, WhereOnlyASeenProgramTakesKeysNoneInFrontRefusesThem) {
    const std::string refusal = "前台不是可确认的 X11 程序，未按键";
    struct Case {
        const char* name;
        std::string front;
        bool broken;
        std::optional<std::string> refusal;
    } cases[] = {
        {"an X11 program in front", "xterm", false, std::nullopt},
        {"a program it cannot see", "", false, refusal},
        {"the system cannot be asked", "", true, refusal + "（X 显示不可用）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedForeground apps;
        apps.front = c.front;
        apps.broken = c.broken;
        const TargetCheck check = check_front(apps, refusal);
        EXPECT_EQ(check.refusal, c.refusal);
        // The broken row has an empty front as well, so the check must leave its front empty after
        // the error.
        EXPECT_EQ(check.front, c.front);
    }
}

namespace fake_user32 {
// Windows from the top down: handle -> process id; process id -> image path.
std::vector<void*> windows;
std::map<void*, std::uint32_t> process_of;
std::map<std::uint32_t, std::u16string> image_of;
void* foreground = nullptr;
bool grants = true;
std::vector<void*> asked;

void* foreground_window() { return foreground; }
// operator[] yields process 0 for a window that is not in the map.
std::uint32_t window_process(void* window) { return process_of[window]; }
// A process without an entry yields an empty path, which is how the tests stand for a process that
// cannot be opened.
std::u16string process_image(std::uint32_t pid) { return image_of[pid]; }
std::vector<void*> main_windows() { return windows; }
bool set_foreground(void* window) {
    // Noted before the answer is decided, so refused requests are recorded too.
    asked.push_back(window);
    if (grants) foreground = window;
    return grants;
}
std::map<std::uint32_t, std::int64_t> integrity_of;  // pid 0: ours
std::int64_t process_integrity(std::uint32_t pid) { return integrity_of[pid]; }
constexpr WinWindowApi API{&foreground_window, &window_process, &process_image,
                           &main_windows,      &set_foreground, &process_integrity};
}  // namespace fake_user32

TEST(WindowsForeground, NamesTheFrontProgramListsProgramsAndBringsTheTopmostWindowForward) {
    namespace f = fake_user32;
    void* const player_top = reinterpret_cast<void*>(0x10);
    void* const browser = reinterpret_cast<void*>(0x20);
    void* const player_second = reinterpret_cast<void*>(0x30);
    void* const unopenable = reinterpret_cast<void*>(0x40);
    // Top to bottom: the player has two windows, and 0x10 lies above 0x30. Process 4 gets no image
    // path below.
    f::windows = {browser, player_top, unopenable, player_second};
    f::process_of = {{player_top, 7}, {player_second, 7}, {browser, 9}, {unopenable, 4}};
    f::image_of = {{7, uR"(C:\Shows\Player.exe)"}, {9, uR"(C:\Program Files\Browser\browser.exe)"}};
    f::foreground = browser;
    f::asked.clear();

    WindowsForeground apps(f::API);
    EXPECT_EQ(apps.front_program(), "browser.exe");
    // Two player windows give one entry, and the window without a path gives none. The order is
    // not that of the windows, where the browser is topmost.
    EXPECT_EQ(apps.visible_programs(), (std::vector<std::string>{"Player.exe", "browser.exe"}));
    EXPECT_TRUE(apps.bring_forward("player"));
    EXPECT_EQ(f::asked, std::vector<void*>{player_top});
    EXPECT_EQ(apps.front_program(), "Player.exe");
    // A program without a window is a plain false; the exception below is kept for a system that
    // refuses.
    EXPECT_FALSE(apps.bring_forward("editor"));

    f::grants = false;
    // The earlier request left the player in front, so the browser has to be put back before the
    // refusal is tried.
    f::foreground = browser;
    try {
        apps.bring_forward("PLAYER.EXE");
        ADD_FAILURE() << "granted";
    } catch (const ForegroundError& e) {
        EXPECT_STREQ(e.what(), "Windows 拒绝将 PLAYER.EXE 切换到前台（只有最近收到输入的程序才能切换前台窗口）");
    }
    // Shared with the other tests, so it is put back.
    f::grants = true;
    f::foreground = nullptr;
    EXPECT_EQ(apps.front_program(), "");
}

TEST(WindowsForeground, KeysIntoAProgramOfHigherRightsAreRefusedBeforeTheSystemDropsThem) {
    namespace f = fake_user32;
    void* const player = reinterpret_cast<void*>(0x10);
    f::windows = {player};
    f::process_of = {{player, 7}};
    f::image_of = {{7, uR"(C:\Shows\Player.exe)"}};
    f::foreground = player;
    // Windows integrity levels: a larger number means higher rights.
    constexpr std::int64_t MEDIUM = 0x2000, HIGH = 0x3000, SYSTEM = 0x4000;
    const std::string refusal = "前台程序 Player.exe 以更高权限（管理员）运行，系统会丢弃发给它的按键；请以管理员身份运行本程序";
    // Refusal needs a front program above us. 0x3000 against our 0x2000 is refused, equal levels
    // pass. An unreadable token counts as higher for an ordinary agent but not for an elevated
    // one, and if our own level is unknown nothing is refused.
    struct Case {
        const char* name;
        std::int64_t ours, theirs;
        bool refused;
    } cases[] = {
        {"both ordinary", MEDIUM, MEDIUM, false},
        {"the player elevated", MEDIUM, HIGH, true},
        {"the player's token unreadable to us", MEDIUM, INTEGRITY_UNREADABLE, true},
        {"both elevated", HIGH, HIGH, false},
        {"elevated, the player's token unreadable", HIGH, INTEGRITY_UNREADABLE, false},
        {"a system process in front of an elevated agent", HIGH, SYSTEM, true},
        {"our own token unreadable: nothing known", INTEGRITY_UNREADABLE, HIGH, false},
    };
    WindowsForeground apps(f::API);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces both levels for the row. The same apps object serves all rows, so the levels
        // must be read anew at each look.
        f::integrity_of = {{0, c.ours}, {7, c.theirs}};
        EXPECT_EQ(apps.front_window().unreachable, c.refused ? std::optional(refusal) : std::nullopt);
        // The target is in front and still takes no key; without a target neither.
        const TargetCheck targeted = check_target(apps, "player");
        EXPECT_EQ(targeted.refusal, c.refused ? std::optional(refusal + "，未按键") : std::nullopt);
        // No refusal text is passed for an empty front, so the text can only come from the rights
        // of the program in front.
        EXPECT_EQ(check_front(apps, std::nullopt).refusal, targeted.refusal);
    }
}
