// The Linux key sender against a real X server (Xvfb): the press reaches a focused window as
// Space, down then up, never interleaved with another thread's press; the refusals a real
// server can show (no XTest, nobody listening, gone away) name the display.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "agent/keys/keysender.h"
#include "agent/keys/keysender_xtest.h"
#include "agent/system/platform.h"
#include "support/xvfb.h"

#ifndef VELANTO_X_KEY_RECORDER
#define VELANTO_X_KEY_RECORDER ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {

// Expands to several statements and declares the server in the test's own scope, so it lives until
// the test ends. GTEST_SKIP returns from the enclosing function, so the macro belongs directly in
// a test body and not under an unbraced if. Extra arguments go to the Xvfb initializer, and the
// caller supplies the last semicolon.
#define START_XVFB(name, ...)                                                  \
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers"; \
    Xvfb name{__VA_ARGS__};                                                    \
    if (!name.running()) GTEST_SKIP() << name.error()

std::shared_ptr<XTestKeyInjector> injector_on(const std::string& display) {
    return std::make_shared<XTestKeyInjector>([] { return load_xtest_api(); }, display);
}

// The key code that carries Space on the display's keyboard map; 0 when none.
unsigned int space_keycode(const std::string& display_name) {
    // Opens a connection of its own and closes it again, leaving the injector's untouched. A
    // display that cannot be opened gives 0 as well, so a caller cannot tell that from a map
    // without Space.
    const X11Calls x = load_xtest_api();
    void* display = x.open_display(display_name.c_str());
    if (!display) return 0;
    const unsigned int code = x.keysym_to_keycode(display, SPACE_KEYSYM);
    x.close_display(display);
    return code;
}

}  // namespace

TEST(XTestKeySender, CheckPressesSpaceOnceInTheFocusedWindow) {
    START_XVFB(xvfb);
    KeyRecorder window(VELANTO_X_KEY_RECORDER, xvfb.display());
    ASSERT_TRUE(window.ready());
    // Checked ahead of the press, so a keyboard map without Space shows up as such and not only as
    // a failed injection.
    EXPECT_NE(space_keycode(xvfb.display()), 0u);
    const auto injector = injector_on(xvfb.display());

    // No ASSERT stands between setting and lifting the override: it would return from the test and
    // leave later tests in this process with the wrong platform.
    override_platform_id("linux");
    KeySender sender(false, injector);
    const KeyCheckResult result = sender.check();
    override_platform_id(std::nullopt);
    EXPECT_TRUE(result.passed);
    EXPECT_EQ(result.explanation, "按键注入自检通过");
    const auto events = window.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[0].press);
    EXPECT_FALSE(events[1].press);
    // Equal stamps are allowed, since press and release can fall on the same clock reading.
    EXPECT_LE(events[0].at_ns, events[1].at_ns);
    // The third event must not come; the call returns the two already recorded when its wait runs
    // out.
    EXPECT_EQ(window.wait_events(3, 300).size(), 2u) << "one press, no more";
}

TEST(XTestKeySender, PressesFromManyThreadsAtOnceNeverInterleave) {
    START_XVFB(xvfb);
    KeyRecorder window(VELANTO_X_KEY_RECORDER, xvfb.display());
    ASSERT_TRUE(window.ready());
    const auto injector = injector_on(xvfb.display());
    constexpr int THREADS = 8, PRESSES = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            // All threads press through the same injector, so keeping a press and its release
            // together is the injector's job.
            for (int i = 0; i < PRESSES; ++i) injector->send_chord(SPACE_CHORD);
        });
    for (auto& thread : threads) thread.join();

    const auto events = window.wait_events(2 * THREADS * PRESSES);
    ASSERT_EQ(events.size(), 2u * THREADS * PRESSES);
    // Whole presses of a single key alternate strictly: down at even indexes, up at odd ones. A
    // second thread cutting in between a down and its up would break the pattern.
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].press, i % 2 == 0) << "event " << i;
}

TEST(XTestKeySender, RefusesADisplayWithoutXTestOrWithoutAServer) {
    // The extra arguments start the server with its XTEST extension switched off, so connecting
    // works but the injector has to refuse.
    START_XVFB(no_xtest, QStringList{"-extension", "XTEST"});
    const std::string gone = ":59000";  // far above any number Xvfb -displayfd picks
    struct Case {
        std::string display;
        std::string message;
    } cases[] = {
        {no_xtest.display(), "X 显示「" + no_xtest.display() + "」不支持 XTest 扩展，无法注入按键"},
        {gone, "无法连接 X 显示「" + gone + "」，无法注入按键。请确认图形会话正在运行，且本程序有权访问该显示（XAUTHORITY）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.display);
        try {
            // Each case gets a fresh injector, so no connection carries over from the display
            // before.
            injector_on(c.display)->send_chord(SPACE_CHORD);
            ADD_FAILURE() << "pressed";
        } catch (const KeySendError& e) {
            // The message is a std::string, so this compares the whole text and not two pointers.
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(XTestKeySender, AServerThatWentAwayFailsThePressWithoutEndingTheProcess) {
    // START_XVFB is not used because its server lives until the test ends. This one sits in a
    // unique_ptr so that it can be stopped midway, and the macro's two skip conditions are
    // repeated by hand.
    if (!*VELANTO_X_KEY_RECORDER) GTEST_SKIP() << "built without X11 headers";
    auto xvfb = std::make_unique<Xvfb>();
    if (!xvfb->running()) GTEST_SKIP() << xvfb->error();
    // Copied out because the expected message still needs the name after the server object is
    // gone.
    const std::string display = xvfb->display();
    const auto injector = injector_on(display);
    // Makes the injector connect while the server is up; otherwise the press below would test a
    // failed connect and not a lost connection.
    injector->send_chord(SPACE_CHORD);
    xvfb.reset();
    // Xlib's default would have ended this process here. (The next press connects anew, possibly
    // to another test's server on the freed number, so it is not checked here.)
    try {
        injector->send_chord(SPACE_CHORD);
        ADD_FAILURE() << "pressed";
    } catch (const KeySendError& e) {
        EXPECT_EQ(e.what(), "与 X 显示「" + display + "」的连接已断开，按键未送达；下次按键时重新连接");
    }
}

namespace {

// The lookup result is dereferenced unchecked, so key must be a name from the key table.
KeyChord chord(std::uint8_t modifiers, const char* key) { return KeyChord{*find_key(key), modifiers}; }

// Reduces events to signed names, so an expected chord reads as a plain list: pressing and
// releasing F5 gives "+F5", "-F5". Times and modifier state are dropped.
std::vector<std::string> sequence(const std::vector<KeyRecorder::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back((e.press ? "+" : "-") + e.key);
    return out;
}

// The X protocol's ShiftMask (1 << 0) and ControlMask (1 << 2) as they appear in an event's state;
// both held read as 5.
constexpr unsigned SHIFT_MASK = 1, CONTROL_MASK = 4;

}  // namespace

TEST(XTestKeySender, ChordsGoModifiersFirstAndComeUpInReverse) {
    START_XVFB(xvfb);
    KeyRecorder window(VELANTO_X_KEY_RECORDER, xvfb.display(), /*all=*/true);
    ASSERT_TRUE(window.ready());
    const auto injector = injector_on(xvfb.display());
    struct Case {
        KeyChord chord;
        std::vector<std::string> events;
    } cases[] = {
        {chord(0, "pagedown"), {"+Next", "-Next"}},
        {chord(0, "f5"), {"+F5", "-F5"}},
        {chord(0, "return"), {"+Return", "-Return"}},
        {chord(MODIFIER_CTRL | MODIFIER_SHIFT, "right"),
         {"+Control_L", "+Shift_L", "+Right", "-Right", "-Shift_L", "-Control_L"}},
        {chord(MODIFIER_ALT | MODIFIER_META, "a"), {"+Alt_L", "+Super_L", "+a", "-a", "-Super_L", "-Alt_L"}},
    };
    // The recorder is not cleared between cases, so seen counts the events of earlier chords. The
    // first chord leaves it at 2; the second then waits for 4 events in total and looks at those
    // from index 2 on.
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(chord_text(c.chord));
        injector->send_chord(c.chord);
        const auto events = window.wait_events(seen + c.events.size());
        ASSERT_EQ(events.size(), seen + c.events.size());
        const std::vector<KeyRecorder::Event> mine(events.begin() + seen, events.end());
        EXPECT_EQ(sequence(mine), c.events);
        seen = events.size();
        // In this chord index 2 is "+Right", after the two modifier presses. Masking the state
        // leaves out other bits, such as a lock key's.
        if (c.chord.modifiers == (MODIFIER_CTRL | MODIFIER_SHIFT)) {
            // The server saw both modifiers held while the main key went down.
            EXPECT_EQ(mine[2].state & (SHIFT_MASK | CONTROL_MASK), SHIFT_MASK | CONTROL_MASK);
        }
    }
    // The five chords add up to 2 + 2 + 2 + 6 + 6 = 18 events, and a nineteenth must not come.
    EXPECT_EQ(window.wait_events(seen + 1, 300).size(), seen) << "nothing more";
}

TEST(XTestKeySender, AMainKeyRefusedMidwayLeavesNoModifierHeld) {
    START_XVFB(xvfb);
    KeyRecorder window(VELANTO_X_KEY_RECORDER, xvfb.display(), /*all=*/true);
    ASSERT_TRUE(window.ready());
    // The real calls, except that the library refuses the main key's press.
    static unsigned int refused_keycode = 0;
    // Static storage lets the replacement call below reach both variables without capturing
    // anything.
    static X11Calls real;
    real = load_xtest_api();
    auto injector = std::make_shared<XTestKeyInjector>(
        [] {
            X11Calls api = real;
            api.fake_key_event = [](void* display, unsigned int keycode, int is_press, unsigned long delay) {
                // Returning 0 is how XTest reports failure. Only the press of this one key code is
                // refused; its release and all other keys reach the real call, so the modifiers
                // truly go down and up on the server.
                if (keycode == refused_keycode && is_press) return 0;
                return real.fake_key_event(display, keycode, is_press, delay);
            };
            return api;
        },
        xvfb.display());
    void* display = real.open_display(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    // Key codes belong to the server's keyboard map, so the code is looked up over a short
    // connection. It must be set before the first press; until then refused_keycode is 0 and the
    // End key would go through.
    refused_keycode = real.keysym_to_keycode(display, 0xff57);  // End
    real.close_display(display);

    try {
        injector->send_chord(chord(MODIFIER_CTRL | MODIFIER_SHIFT | MODIFIER_ALT, "end"));
        ADD_FAILURE() << "pressed";
    } catch (const KeySendError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "X 显示「" + xvfb.display() + "」拒绝了模拟按键 ctrl+shift+alt+end，已松开按下的修饰键");
    }
    // Three modifiers go down and come up in reverse, and End does not appear at all, neither as a
    // press nor as a stray release.
    EXPECT_EQ(sequence(window.wait_events(6)),
              (std::vector<std::string>{"+Control_L", "+Shift_L", "+Alt_L", "-Alt_L", "-Shift_L", "-Control_L"}));
    EXPECT_EQ(window.wait_events(7, 300).size(), 6u);
    // The next press goes through whole: nothing was left held that would change it.
    injector->send_chord(chord(0, "a"));
    // The recorder still holds the six events from the refused chord, so the new press and release
    // sit at indexes 6 and 7.
    const auto after = window.wait_events(8);
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[6].key, "a");
    // The state is compared unmasked, so any modifier still held would show, not just the three
    // used above.
    EXPECT_EQ(after[6].state, 0u);
}
