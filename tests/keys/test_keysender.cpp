// The key sender on every system: the choice by platform, the check's outcomes, the Windows
// press through a fake user32 table, the macOS press through stand-in frameworks and the Linux
// refusals through a stand-in X library table (test_keysender_xtest.cpp presses on a real X
// server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/keys/keysender.h"
#include "agent/keys/keysender_accessibility.h"
#include "agent/keys/keysender_quartz.h"
#include "agent/keys/keysender_sendinput.h"
#include "agent/keys/keysender_xtest.h"
#include "agent/system/platform.h"
#include "fake_macos_control.h"

using namespace velanto;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

constexpr char MISSING_LIBRARY[] = "/nonexistent/Library/Missing";
constexpr char DRY_RUN[] = "演练模式：跳过实际按键注入";
constexpr char PASSED[] = "按键注入自检通过";
constexpr char NOT_TRUSTED[] =
    "未获得 macOS 辅助功能权限。请按启动引导授权（系统设置 → 隐私与安全性 → 辅助功能），"
    "授权后重启本程序。";
constexpr char SENDINPUT_ADVICE[] =
    "。请确认：1) 本程序未被安全软件拦截；2) 前台窗口（播放器等）不是以管理员身份运行";

// Makes the program take `id` for the system it runs on while the object lives. The destructor
// drops the override instead of putting back an earlier one, so two of these must not overlap.
class ScopedPlatform {
public:
    explicit ScopedPlatform(std::string id) { override_platform_id(std::move(id)); }
    ~ScopedPlatform() { override_platform_id(std::nullopt); }
};

// user32 answering as the test says. The table holds plain function pointers with the system's
// prototypes, so they reach the live instance through `current`.
struct FakeUser32 {
    // The number of events the system claims to have injected. The default fits a plain press,
    // down and up; a chord with two modifiers needs 6.
    std::uint32_t sent = 2;
    std::uint32_t last_error = 0;
    std::u16string error_text;

    // One entry per SendInput call, copied because the caller's records need not outlive the call.
    std::vector<std::vector<InputRecord>> calls;
    std::int32_t record_size = 0;
    int format_calls = 0;
    std::uint32_t format_flags = 0, format_id = 0, format_size = 0;
    bool format_buffer_zeroed = false;

    // Set by the constructor and cleared by the destructor, so just one instance may live at a
    // time: the static functions dereference it unchecked.
    static inline FakeUser32* current = nullptr;
    FakeUser32() { current = this; }
    ~FakeUser32() { current = nullptr; }
    // A copy's destructor would clear `current` while the original still needs it.
    FakeUser32(const FakeUser32&) = delete;

    static std::uint32_t send_input(std::uint32_t count, InputRecord* inputs, std::int32_t size) {
        current->calls.emplace_back(inputs, inputs + count);
        current->record_size = size;
        return current->sent;
    }
    static std::uint32_t get_last_error() { return current->last_error; }
    // Plays the system's message lookup: notes what was asked, puts the text into the caller's
    // buffer and returns its length in characters. No terminating zero is written, so the reader
    // must go by the length or by a zeroed buffer.
    static std::uint32_t format_message(std::uint32_t flags, const void*, std::uint32_t id,
                                        std::uint32_t, char16_t* buffer, std::uint32_t size,
                                        void*) {
        ++current->format_calls;
        current->format_flags = flags;
        current->format_id = id;
        current->format_size = size;
        // Must be looked at before the copy below fills the buffer.
        current->format_buffer_zeroed = std::u16string_view(buffer, size).find_first_not_of(u'\0') ==
                                        std::u16string_view::npos;
        current->error_text.copy(buffer, current->error_text.size());
        return static_cast<std::uint32_t>(current->error_text.size());
    }
    static constexpr WinInputApi API{&send_input, &get_last_error, &format_message};
};

// libX11/libXtst answering as the test says; records the key events sent.
struct FakeXlib {
    bool display_opens = true;
    bool has_xtest = true;
    // 0 means that the keyboard map has no such key, as in Xlib.
    unsigned char space_keycode = 65;
    std::vector<std::string> journal;
    // Openings less closings; above zero after a refusal, a connection has leaked.
    int open_displays = 0;

    static inline FakeXlib* current = nullptr;
    FakeXlib() { current = this; }
    ~FakeXlib() { current = nullptr; }
    FakeXlib(const FakeXlib&) = delete;

    // A failed opening is journaled too but not counted as open. The instance itself serves as the
    // handle; the other functions ignore the one they are given.
    static void* open_display(const char* name) {
        current->journal.push_back(std::string("open ") + name);
        if (!current->display_opens) return nullptr;
        ++current->open_displays;
        return current;
    }
    static int close_display(void*) {
        current->journal.push_back("close");
        --current->open_displays;
        return 0;
    }
    // Space is the one key on this keyboard; other keysyms get 0.
    static unsigned char keysym_to_keycode(void*, unsigned long keysym) {
        return keysym == 0x20 ? current->space_keycode : 0;
    }
    static int flush(void*) {
        current->journal.push_back("flush");
        return 1;
    }
    static int query_extension(void*, int*, int*, int*, int*) { return current->has_xtest; }
    static int fake_key_event(void*, unsigned int code, int press, unsigned long delay) {
        current->journal.push_back((press ? "down " : "up ") + std::to_string(code) + " after " +
                                   std::to_string(delay));
        return 1;
    }
    static constexpr X11Calls API{.open_display = &open_display,
                                  .close_display = &close_display,
                                  .flush = &flush,
                                  .keysym_to_keycode = &keysym_to_keycode,
                                  .query_extension = &query_extension,
                                  .fake_key_event = &fake_key_event};
};

class KeySenderTest : public ::testing::Test {
protected:
    FakeMac mac;
    AccessibilityFrameworks frameworks{FAKE_APPSERVICES, FAKE_COREFOUNDATION};
    QuartzEvents quartz{FAKE_COREGRAPHICS};

    // Joins the real injector for a platform to its fake system. A name it does not know gets the
    // macOS injector, which is enough for the tests in which the sender's constructor has to
    // refuse the platform. The X table comes from a function that the injector calls itself, so a
    // loading failure can be played there too.
    std::shared_ptr<KeyInjector> injector_for(const std::string& platform) {
        if (platform == "win32") return std::make_shared<WindowsKeyInjector>(FakeUser32::API);
        if (platform == "linux")
            return std::make_shared<XTestKeyInjector>([] { return FakeXlib::API; }, ":7");
        return std::make_shared<MacKeyInjector>(frameworks, quartz);
    }

    // Counts flushes, not key events: a press queues its down and up and flushes once.
    static int x_presses(const FakeXlib& x) {
        int flushes = 0;
        for (const auto& line : x.journal) flushes += line == "flush";
        return flushes;
    }

    // A plain press posts two events, so two journal lines make one press; a chord with modifiers
    // would count for more.
    int mac_presses() const {
        int posts = 0;
        for (const auto& line : mac.journal()) posts += line.rfind("CGEventPost", 0) == 0;
        return posts / 2;
    }
};

// Walks through the platforms with and without dry run. An undisturbed real sender makes 2
// presses, one by the self-test in check() and one by press(). Untrusted macOS makes 1: check()
// stops at the missing permission, while press() does not ask for it.
TEST_F(KeySenderTest, ConstructionAndCheckPerPlatformAndDryRun) {
    struct Case {
        const char* platform;
        bool dry_run;
        bool mac_trusted;
        std::optional<KeyCheckResult> check;  // absent: construction refuses
        int presses;                          // made by check() and one press of Space
    } cases[] = {
        {"win32", true, false, KeyCheckResult{true, DRY_RUN}, 0},
        {"win32", false, false, KeyCheckResult{true, PASSED}, 2},
        {"darwin", true, false, KeyCheckResult{true, DRY_RUN}, 0},  // permission not needed
        {"darwin", false, true, KeyCheckResult{true, PASSED}, 2},
        {"darwin", false, false, KeyCheckResult{false, NOT_TRUSTED}, 1},  // check pressed nothing
        {"linux", true, false, KeyCheckResult{true, DRY_RUN}, 0},
        {"linux", false, false, KeyCheckResult{true, PASSED}, 2},
        {"freebsd", true, true, std::nullopt, 0},
        {"freebsd", false, true, std::nullopt, 0},
        {"sunos", false, true, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + (c.dry_run ? ", dry run" : ""));
        ScopedPlatform platform(c.platform);
        FakeUser32 user32;
        FakeXlib xlib;
        mac.reset();
        mac.set("trusted", c.mac_trusted);
        if (!c.check) {
            try {
                // The injector exists before the constructor runs, so the refusal has to come from
                // the platform id, not from a failed injector.
                KeySender sender(c.dry_run, injector_for(c.platform));
                ADD_FAILURE() << "constructed";
            } catch (const KeySendError& e) {
                EXPECT_EQ(e.what(), std::string("不支持的操作系统: ") + c.platform);
            }
            continue;
        }
        KeySender sender(c.dry_run, injector_for(c.platform));
        EXPECT_EQ(sender.dry_run(), c.dry_run);
        const KeyCheckResult result = sender.check();
        EXPECT_EQ(result.passed, c.check->passed);
        EXPECT_EQ(result.explanation, c.check->explanation);
        sender.press(SPACE_CHORD);
        // The three fakes are summed, the other two adding 0: for win32 without dry run 2 + 0 + 0.
        // A plain press that succeeds is one SendInput call.
        EXPECT_EQ(static_cast<int>(user32.calls.size()) + mac_presses() + x_presses(xlib), c.presses);
    }
}

TEST_F(KeySenderTest, RealConstructorAcceptsLinuxAndRefusesOtherSystemsNamingThem) {
    // The self-test of a downloaded version runs in dry run on a machine that may have no
    // display at all: it must pass without touching X.
    ASSERT_EQ(platform_id(), "linux");
    EXPECT_EQ(KeySender(true).check().explanation, DRY_RUN);
    // Construction must not need a display either; connecting waits for the first press.
    EXPECT_NO_THROW(KeySender(false));
    ScopedPlatform platform("freebsd");
    for (bool dry_run : {true, false}) {
        try {
            KeySender sender(dry_run);
            ADD_FAILURE() << "constructed";
        } catch (const KeySendError& e) {
            EXPECT_STREQ(e.what(), "不支持的操作系统: freebsd");
        }
    }
}

TEST_F(KeySenderTest, LinuxPressSendsDownAndUpOfTheMappedKeyInOneFlushOnOneConnection) {
    ScopedPlatform platform("linux");
    FakeXlib xlib;
    // Differs from the default 65, so a keycode not taken from the keyboard map would show.
    xlib.space_keycode = 77;
    KeySender sender(false, injector_for("linux"));
    sender.press(SPACE_CHORD);
    sender.press(SPACE_CHORD);
    // The second press adds no "open", so the connection is kept; no "close" appears since the
    // sender still lives here.
    EXPECT_THAT(xlib.journal, ElementsAre("open :7", "down 77 after 0", "up 77 after 0", "flush",
                                          "down 77 after 0", "up 77 after 0", "flush"));
}

TEST_F(KeySenderTest, LinuxRefusalsSayWhatIsMissingAndPressNothing) {
    const std::string missing_x11 =
        std::string("无法加载 ") + MISSING_LIBRARY + "，无法注入按键。请安装 libX11（Debian/Ubuntu 软件包 libx11-6）";
    const std::string missing_xtst =
        std::string("无法加载 ") + MISSING_LIBRARY + "，无法注入按键。请安装 libXtst（Debian/Ubuntu 软件包 libxtst6）";
    struct Case {
        const char* name;
        std::optional<std::string> display;
        // Called by the injector to get its X functions. The two library cases use the real loader
        // with a path that does not exist, the others hand out the fake.
        std::function<X11Calls()> api;
        bool display_opens, has_xtest;
        unsigned char space_keycode;
        std::string message;
    } cases[] = {
        {"no DISPLAY", std::nullopt, [] { return FakeXlib::API; }, true, true, 65,
         "未设置 DISPLAY，没有可用的 X 显示，无法注入按键。按键只能送到 X11 会话中的程序，"
         "或 Wayland 会话中经 XWayland 运行的 X 程序；纯 Wayland 程序收不到模拟按键"},
        {"libX11 missing", ":7", [] { return load_xtest_api(MISSING_LIBRARY, LIBXTST_PATH); }, true,
         true, 65, missing_x11},
        {"libXtst missing", ":7", [] { return load_xtest_api(LIBX11_PATH, MISSING_LIBRARY); }, true,
         true, 65, missing_xtst},
        {"display unreachable", ":7", [] { return FakeXlib::API; }, false, true, 65,
         "无法连接 X 显示「:7」，无法注入按键。请确认图形会话正在运行，且本程序有权访问该显示（XAUTHORITY）"},
        {"no XTest", ":7", [] { return FakeXlib::API; }, true, false, 65,
         "X 显示「:7」不支持 XTest 扩展，无法注入按键"},
        {"no Space on the keyboard map", ":7", [] { return FakeXlib::API; }, true, true, 0,
         "X 显示「:7」的键盘映射中没有空格键，无法注入按键"},
    };
    ScopedPlatform platform("linux");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeXlib xlib;
        xlib.display_opens = c.display_opens;
        xlib.has_xtest = c.has_xtest;
        xlib.space_keycode = c.space_keycode;
        // Construction succeeds in each case: the refusals are expected from press() and check().
        KeySender sender(false, std::make_shared<XTestKeyInjector>(c.api, c.display));
        for (int attempt = 0; attempt < 2; ++attempt) {  // a failed opening is tried again
            try {
                sender.press(SPACE_CHORD);
                ADD_FAILURE() << "no error";
            } catch (const KeySendError& e) {
                EXPECT_EQ(e.what(), c.message);
            }
        }
        EXPECT_EQ(sender.check().explanation, "按键注入自检失败: " + c.message);
        EXPECT_EQ(x_presses(xlib), 0);
        // In the no XTest and no Space cases the display does open, so each attempt has to close
        // it before it throws.
        EXPECT_EQ(xlib.open_displays, 0) << "a refused display is closed again";
    }
}

TEST_F(KeySenderTest, RealMacInjectorWithoutItsFrameworksFailsTheCheckWithoutPressing) {
    // The system's framework paths do not exist here: exactly a Mac whose frameworks failed to
    // load. Had the check pressed anyway, the missing Quartz would have changed its text.
    ScopedPlatform platform("darwin");
    // Not a dry run by default, or the check would pass without looking at the permission.
    KeySender sender;
    const KeyCheckResult result = sender.check();
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(result.explanation,
              "辅助功能权限检测不可用：ApplicationServices 框架加载失败，无法检测辅助功能权限");
}

TEST_F(KeySenderTest, WindowsPressSendsKeyDownAndUpInOneCall) {
    ScopedPlatform platform("win32");
    FakeUser32 user32;
    std::shared_ptr<KeyPresser> presser =
        std::make_shared<KeySender>(false, injector_for("win32"));
    presser->press(SPACE_CHORD);

    ASSERT_EQ(user32.calls.size(), 1u);
    // Both events travel in one batch, so no other input can fall between key down and key up.
    ASSERT_EQ(user32.calls[0].size(), 2u);
    // Windows rejects a call whose record size differs from its own.
    EXPECT_EQ(user32.record_size, static_cast<std::int32_t>(sizeof(InputRecord)));
    for (int i = 0; i < 2; ++i) {
        const InputRecord& r = user32.calls[0][i];
        SCOPED_TRACE(i == 0 ? "key down" : "key up");
        EXPECT_EQ(r.type, 1u);
        EXPECT_EQ(r.ki.vk, 0x20);
        EXPECT_EQ(r.ki.flags, i == 0 ? 0u : 2u);
        EXPECT_EQ(r.ki.scan, 0);
        EXPECT_EQ(r.ki.time, 0u);
        EXPECT_EQ(r.ki.extra_info, 0u);
    }
    // A full count means success, so no error text is fetched.
    EXPECT_EQ(user32.format_calls, 0);
}

// A return below 2 is a failure even when part went in. The system text loses its surrounding
// blanks and line end, so "  拒绝访问。\r\n" enters the message as "拒绝访问。"; an empty text just leaves
// nothing after the colon.
TEST_F(KeySenderTest, WindowsShortInjectionReportsCountErrorNumberAndTrimmedSystemText) {
    struct Case {
        std::uint32_t sent;
        std::uint32_t error;
        std::u16string system_text;
        std::string message;
    } cases[] = {
        {0, 5, u"  拒绝访问。\r\n",
         std::string("SendInput 失败（仅注入 0/2，系统错误 5: 拒绝访问。）") + SENDINPUT_ADVICE},
        {1, 1234, u"",
         std::string("SendInput 失败（仅注入 1/2，系统错误 1234: ）") + SENDINPUT_ADVICE},
    };
    ScopedPlatform platform("win32");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        FakeUser32 user32;
        user32.sent = c.sent;
        user32.last_error = c.error;
        user32.error_text = c.system_text;
        KeySender sender(false, injector_for("win32"));
        try {
            sender.press(SPACE_CHORD);
            ADD_FAILURE() << "no error";
        } catch (const KeySendError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // No retry; a key that went down comes up.
        EXPECT_EQ(user32.calls.size(), c.sent == 1 ? 2u : 1u);
        EXPECT_EQ(user32.format_flags, 4096u);
        EXPECT_EQ(user32.format_id, c.error);
        // Counted in characters, not bytes; the fake treats it as such too.
        EXPECT_EQ(user32.format_size, 256u);
        EXPECT_TRUE(user32.format_buffer_zeroed);

        const KeyCheckResult result = sender.check();
        EXPECT_FALSE(result.passed);
        EXPECT_EQ(result.explanation, "按键注入自检失败: " + c.message);
    }
}

// Goes straight to the Quartz layer, past platform choice and permission. Both events are made
// before the first is posted, so a failure to make one can still leave the keyboard untouched;
// each is released right after its post.
TEST_F(KeySenderTest, MacPressPostsDownThenUpAndReleasesEach) {
    quartz.send_chord(SPACE_CHORD);
    EXPECT_THAT(mac.journal(),
                ElementsAre("event#1 = CGEventCreateKeyboardEvent(null, 49, down)",
                            "event#2 = CGEventCreateKeyboardEvent(null, 49, up)",
                            "CGEventPost(0, event#1)", "CFRelease(event#1)",
                            "CGEventPost(0, event#2)", "CFRelease(event#2)"));
}

TEST_F(KeySenderTest, MacPressThatCannotReachQuartzFailsAndPostsNothing) {
    const std::string not_loaded = "Quartz 事件服务（CoreGraphics）加载失败，无法注入按键";
    const std::string not_created = "无法创建 macOS 按键事件，未注入按键";
    struct Case {
        const char* name;
        const char* library;
        // Creations from this one on fail: 1 yields two null lines, 2 leaves event#1 made, which
        // must be released without being posted.
        int fail_event;  // the first event creation that fails, 0: none
        std::string message;
        std::vector<std::string> journal;
    } cases[] = {
        {"library missing", MISSING_LIBRARY, 0, not_loaded, {}},
        {"library lacks the event calls", FAKE_APPSERVICES, 0, not_loaded, {}},
        {"key-down event not made", FAKE_COREGRAPHICS, 1, not_created,
         {"null = CGEventCreateKeyboardEvent(null, 49, down)",
          "null = CGEventCreateKeyboardEvent(null, 49, up)"}},
        // Posting the key-down alone would leave Space held.
        {"key-up event not made", FAKE_COREGRAPHICS, 2, not_created,
         {"event#1 = CGEventCreateKeyboardEvent(null, 49, down)",
          "null = CGEventCreateKeyboardEvent(null, 49, up)", "CFRelease(event#1)"}},
    };
    ScopedPlatform platform("darwin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuartzEvents events(c.library);
        KeySender sender(false, std::make_shared<MacKeyInjector>(frameworks, events));
        mac.reset();
        mac.set("fail_event", c.fail_event);
        try {
            sender.press(SPACE_CHORD);
            ADD_FAILURE() << "no error";
        } catch (const KeySendError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The expected journals hold no permission call: press() does not ask for it.
        EXPECT_EQ(mac.journal(), c.journal);

        // Starts the count of creations afresh. The permission is granted this time, since check()
        // would otherwise stop at it before reaching the failing press.
        mac.reset();
        mac.set("trusted", 1);
        mac.set("fail_event", c.fail_event);
        EXPECT_EQ(sender.check().explanation, "按键注入自检失败: " + c.message);
    }
}

// Injects Ctrl+Shift+Right, six events in all, first whole and then cut short at each possible
// count.
TEST_F(KeySenderTest, WindowsChordGoesInOneCallAndAShortOneReleasesTheModifiersThatWentDown) {
    ScopedPlatform platform("win32");
    const KeyChord chord{*find_key("right"), MODIFIER_CTRL | MODIFIER_SHIFT};
    {
        // Scoped so that this fake is gone before the loop makes its own: only one may be
        // `current`.
        FakeUser32 user32;
        user32.sent = 6;
        WindowsKeyInjector(FakeUser32::API).send_chord(chord);
        ASSERT_EQ(user32.calls.size(), 1u);
        std::vector<std::pair<int, unsigned>> keys;  // virtual key, flags
        for (const InputRecord& r : user32.calls[0]) keys.emplace_back(r.ki.vk, r.ki.flags);
        // Control, Shift, Right (an extended key) down and up, Shift and Control up.
        EXPECT_THAT(keys, ElementsAre(std::pair{0x11, 0u}, std::pair{0x10, 0u}, std::pair{0x27, 1u},
                                      std::pair{0x27, 3u}, std::pair{0x10, 2u}, std::pair{0x11, 2u}));
    }
    // What was injected of the six events → the key-ups sent afterwards: a key that went down
    // always comes up, the key first, then the modifiers, the later one first.
    const std::vector<int> released[] = {{}, {0x11}, {0x10, 0x11}, {0x27, 0x10, 0x11}, {0x10, 0x11}, {0x11}};
    // With 2 injected, Control and Shift are down, so Shift and Control come up. With 4, Right has
    // already gone up by itself and the same two remain; with 5 only Control does. With 0 nothing
    // is held and no second call is made.
    for (std::uint32_t sent = 0; sent < 6; ++sent) {
        SCOPED_TRACE(sent);
        FakeUser32 user32;
        user32.sent = sent;
        // Releasing the keys does not turn the short injection into a success.
        EXPECT_THROW(WindowsKeyInjector(FakeUser32::API).send_chord(chord), KeySendError);
        std::vector<int> ups;
        if (user32.calls.size() > 1) {
            for (const InputRecord& r : user32.calls[1]) {
                // 3 joins the extended-key flag 1 to the key-up flag 2.
                EXPECT_EQ(r.ki.flags, r.ki.vk == 0x27 ? 3u : 2u);  // Right is an extended key
                ups.push_back(r.ki.vk);
            }
        }
        EXPECT_EQ(user32.calls.size(), released[sent].empty() ? 1u : 2u);
        EXPECT_EQ(ups, released[sent]);
    }
}

TEST_F(KeySenderTest, MacChordIsFlaggedPostedInOrderAndNeverPostedHalfMade) {
    quartz.send_chord(KeyChord{*find_key("right"), MODIFIER_CTRL | MODIFIER_META});
    // The modifiers come up in the reverse of the order they went down. Flags are set only on the
    // two events of the main key, after all six events exist but before the first is posted.
    EXPECT_THAT(mac.journal(),
                ElementsAre("event#1 = CGEventCreateKeyboardEvent(null, 59, down)",
                            "event#2 = CGEventCreateKeyboardEvent(null, 55, down)",
                            "event#3 = CGEventCreateKeyboardEvent(null, 124, down)",
                            "event#4 = CGEventCreateKeyboardEvent(null, 124, up)",
                            "event#5 = CGEventCreateKeyboardEvent(null, 55, up)",
                            "event#6 = CGEventCreateKeyboardEvent(null, 59, up)",
                            "CGEventSetFlags(event#3, 1310720)", "CGEventSetFlags(event#4, 1310720)",
                            "CGEventPost(0, event#1)", "CFRelease(event#1)", "CGEventPost(0, event#2)",
                            "CFRelease(event#2)", "CGEventPost(0, event#3)", "CFRelease(event#3)",
                            "CGEventPost(0, event#4)", "CFRelease(event#4)", "CGEventPost(0, event#5)",
                            "CFRelease(event#5)", "CGEventPost(0, event#6)", "CFRelease(event#6)"));

    // The main key's event cannot be made: the modifiers' events are made but never posted.
    mac.reset();
    // Creation 1 is Shift down, creation 2 the key-down of "a".
    mac.set("fail_event", 2);
    EXPECT_THROW(quartz.send_chord(KeyChord{*find_key("a"), MODIFIER_SHIFT}), KeySendError);
    for (const std::string& line : mac.journal()) EXPECT_EQ(line.find("CGEventPost"), std::string::npos) << line;
    // The event already made is owned by the sender and must be given back although it was never
    // posted.
    EXPECT_THAT(mac.journal(), Contains("CFRelease(event#1)"));
}

}  // namespace
