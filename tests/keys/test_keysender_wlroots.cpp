// The Wayland key sender on a real wlroots compositor (Sway, headless): every key of the table
// reaches the focused window as the keysym its keymap names, with the modifiers held around it;
// presses from several threads never interleave; a compositor that cannot be reached or goes
// away fails the press with words that name it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent/keys/keysender.h"
#include "agent/keys/keysender_errors.h"
#include "agent/keys/keysender_wlroots.h"
#include "agent/system/platform.h"
#include "support/sway.h"

#ifndef VELANTO_WAYLAND_KEY_RECORDER
#define VELANTO_WAYLAND_KEY_RECORDER ""
#endif

using namespace velanto;
using namespace velanto::fixture;

namespace {

// The loader goes in as a callable, which lets a test put in one that throws, as the last test
// here does.
std::shared_ptr<WlrootsKeyInjector> injector_on(const std::string& display) {
    return std::make_shared<WlrootsKeyInjector>([] { return load_wayland_key_api(); }, display);
}

// The keysym name a client's xkbcommon gives each key of the table.
std::string keysym_name(const std::string& key) {
    // Names that the two rules below would get wrong need a row here, for instance "pageup", which
    // xkbcommon calls "Prior".
    static const std::vector<std::pair<std::string, std::string>> NAMED = {
        {"space", "space"}, {"return", "Return"}, {"tab", "Tab"},       {"escape", "Escape"},
        {"backspace", "BackSpace"}, {"left", "Left"}, {"right", "Right"}, {"up", "Up"},
        {"down", "Down"},   {"pageup", "Prior"},  {"pagedown", "Next"}, {"home", "Home"},
        {"end", "End"}};
    for (const auto& [name, sym] : NAMED)
        if (name == key) return sym;
    // The length test keeps the letter key "f" out of this rule: "f5" becomes "F5", while "f"
    // falls through and is returned unchanged.
    if (key.size() > 1 && key[0] == 'f') return "F" + key.substr(1);
    return key;
}

// Bits are visited in modifier_at() order, so NAMES has to keep that order and hold at least
// MODIFIER_COUNT entries. Control and Shift together give "Control+Shift"; no bit set gives "-",
// the text the tests expect from the recorder for an unmodified key.
std::string modifier_names(std::uint8_t modifiers) {
    static const char* NAMES[] = {"Control", "Shift", "Mod1", "Mod4"};
    std::string names;
    for (int i = 0; i < MODIFIER_COUNT; ++i)
        if (modifiers & modifier_at(i)) names += (names.empty() ? "" : "+") + std::string(NAMES[i]);
    return names.empty() ? "-" : names;
}

}  // namespace

TEST(WlrootsKeySender, EveryKeyOfTheTableArrivesAsItsKeysym) {
    START_SWAY(sway);
    const auto injector = injector_on(sway.display());
    injector->prepare();  // the seat has a keyboard from now on, so the window gets the focus
    WaylandRecorder window(VELANTO_WAYLAND_KEY_RECORDER, sway.display(), /*all=*/true);
    ASSERT_TRUE(window.ready()) << sway.log();

    // The chord carries the table index in a std::uint8_t, so this loop reaches every key only
    // while the table has at most 256 entries.
    for (int i = 0; i < key_count(); ++i) injector->send_chord({static_cast<std::uint8_t>(i), 0});
    // Each key gives a press and a release. The ASSERT on the count has to precede the loop below,
    // which indexes the events without a bounds check.
    const auto events = window.wait_events(2u * key_count());
    ASSERT_EQ(events.size(), 2u * key_count());
    // Key i owns events 2i and 2i + 1, so the key at index 3 is checked at 6 and 7. A key that
    // arrived out of table order would fail here by name.
    for (int i = 0; i < key_count(); ++i) {
        const std::string expected = keysym_name(key_table()[i].name);
        EXPECT_TRUE(events[2 * i].press && !events[2 * i + 1].press) << expected;
        EXPECT_EQ(events[2 * i].key, expected);
        EXPECT_EQ(events[2 * i + 1].key, expected);
        EXPECT_EQ(events[2 * i].modifiers, "-") << expected;
    }
}

TEST(WlrootsKeySender, ModifiersAreHeldAroundTheKeyAndReleasedInReverse) {
    START_SWAY(sway);
    const auto injector = injector_on(sway.display());
    injector->prepare();
    WaylandRecorder window(VELANTO_WAYLAND_KEY_RECORDER, sway.display(), /*all=*/true);
    ASSERT_TRUE(window.ready()) << sway.log();

    // Listed in modifier_at() order, because the loops below use one index for both.
    const char* const MODIFIER_KEYS[] = {"Control_L", "Shift_L", "Alt_L", "Super_L"};
    struct Case {
        const char* key;
        std::uint8_t modifiers;
    };
    const Case cases[] = {
        {"right", MODIFIER_CTRL | MODIFIER_SHIFT},
        {"f5", MODIFIER_ALT},
        {"a", MODIFIER_META},
        {"0", MODIFIER_CTRL | MODIFIER_SHIFT | MODIFIER_ALT | MODIFIER_META},
        {"space", MODIFIER_SHIFT},
    };
    for (const Case& c : cases) {
        // Dropping the previous chord's events makes the indexes below start at 0 for every case.
        window.clear();
        const KeyChord chord{*find_key(c.key), c.modifiers};
        injector->send_chord(chord);
        // Each held modifier adds a press and a release to the two events of the key itself:
        // ctrl+shift waits for 2 + 2 * 2 = 6 events, the case with all four for 10.
        int held = 0;
        for (int i = 0; i < MODIFIER_COUNT; ++i) held += (c.modifiers & modifier_at(i)) ? 1 : 0;
        const auto events = window.wait_events(2u + 2u * held);
        ASSERT_EQ(events.size(), 2u + 2u * held) << chord_text(chord);
        // Down in press order, then the key with all of them in effect, then up in reverse.
        int at = 0;
        for (int i = 0; i < MODIFIER_COUNT; ++i)
            if (c.modifiers & modifier_at(i)) {
                EXPECT_TRUE(events[at].press);
                EXPECT_EQ(events[at++].key, MODIFIER_KEYS[i]) << chord_text(chord);
            }
        // The loop above has moved past the modifier presses, so at now equals held and stands on
        // the main key's press.
        EXPECT_EQ(events[at].key, keysym_name(c.key));
        EXPECT_TRUE(events[at].press);
        EXPECT_EQ(events[at].modifiers, modifier_names(c.modifiers)) << chord_text(chord);
        // From here the index is stepped before each use. For ctrl+shift+right the key goes down
        // at 2 and up at 3, then Shift_L comes up at 4 and Control_L at 5.
        EXPECT_FALSE(events[++at].press);
        for (int i = MODIFIER_COUNT - 1; i >= 0; --i)
            if (c.modifiers & modifier_at(i)) {
                EXPECT_FALSE(events[++at].press);
                EXPECT_EQ(events[at].key, MODIFIER_KEYS[i]) << chord_text(chord);
            }
    }
    // Nothing stays held: a plain key afterwards carries no modifier.
    window.clear();
    // A modifier left down by any of the chords above would show up in this press.
    injector->send_chord({*find_key("b"), 0});
    const auto after = window.wait_events(2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[0].modifiers, "-");
}

TEST(WlrootsKeySender, CheckPressesSpaceOnceAndThreadsNeverInterleave) {
    START_SWAY(sway);
    const auto injector = injector_on(sway.display());
    // The override covers only the construction of KeySender; check() below runs after it is
    // lifted.
    override_platform_id("linux");
    KeySender sender(false, injector);  // prepares: the seat gets its keyboard
    override_platform_id(std::nullopt);
    WaylandRecorder window(VELANTO_WAYLAND_KEY_RECORDER, sway.display(), /*all=*/true);
    ASSERT_TRUE(window.ready()) << sway.log();

    const KeyCheckResult result = sender.check();
    EXPECT_TRUE(result.passed);
    EXPECT_EQ(result.explanation, "按键注入自检通过");
    auto events = window.wait_events(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].key, "space");
    // Asks for a third event that must not come. The wait ends at its own limit and hands back the
    // two events already seen.
    EXPECT_EQ(window.wait_events(3, 300).size(), 2u) << "one press, no more";

    // Removes the Space press, so that the groups of four below begin at index 0.
    window.clear();
    constexpr int THREADS = 4, PRESSES = 10;
    const KeyChord chord{*find_key("a"), MODIFIER_CTRL};
    std::vector<std::thread> threads;
    // All threads share one injector, which is what puts its ordering to the test. The lambda
    // captures by reference, which holds because every thread is joined before these locals go out
    // of scope.
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < PRESSES; ++i) injector->send_chord(chord);
        });
    for (auto& thread : threads) thread.join();
    // 4 threads with 10 chords of 4 events each make 160 events.
    events = window.wait_events(4u * THREADS * PRESSES);
    ASSERT_EQ(events.size(), 4u * THREADS * PRESSES);
    // The chords are identical, so it does not matter which thread sent a group, only that each
    // four events form one whole chord: Control_L, a, a, Control_L. Two chords mixed together
    // would begin with something like Control_L, Control_L and fail the comparison.
    for (std::size_t i = 0; i < events.size(); i += 4) {
        EXPECT_EQ(events[i].key + events[i + 1].key + events[i + 2].key + events[i + 3].key,
                  "Control_Laa" "Control_L") << "press " << i / 4;
        EXPECT_EQ(events[i + 1].modifiers, "Control");
    }
}

TEST(WlrootsKeySender, RefusalsNameTheCompositor) {
    START_SWAY(sway);
    // No compositor at that name.
    try {
        // Construction and press both stand inside the try, so the test does not depend on which
        // of the two tries to connect.
        injector_on("/nonexistent/wayland-9")->send_chord(SPACE_CHORD);
        ADD_FAILURE() << "pressed without a compositor";
    } catch (const KeySendError& e) {
        EXPECT_NE(std::string(e.what()).find("无法连接 Wayland 合成器「/nonexistent/wayland-9」"), std::string::npos)
            << e.what();
    }
    // No libwayland-client.
    try {
        // The return type is spelled out because a lambda body that only throws would deduce void.
        // The whole text is compared below, so the loader's own words must come through with
        // nothing added.
        WlrootsKeyInjector([]() -> WaylandCalls { throw KeySendError("无法加载 libwayland-client.so.0"); },
                           sway.display())
            .send_chord(SPACE_CHORD);
        ADD_FAILURE() << "pressed without the library";
    } catch (const KeySendError& e) {
        EXPECT_STREQ(e.what(), "无法加载 libwayland-client.so.0");
    }
    // The compositor ends while we are connected: the press that notices fails, none reports ok.
    const auto injector = injector_on(sway.display());
    // This press has to succeed first, so that the injector holds a live connection when the
    // compositor stops.
    injector->send_chord(SPACE_CHORD);
    sway.stop();
    bool failed = false;
    // Tries up to 50 presses and stops at the first that throws; one that still returns normally
    // before that does not fail the test.
    for (int i = 0; i < 50 && !failed; ++i) {
        try {
            injector->send_chord(SPACE_CHORD);
        } catch (const KeySendError& e) {
            failed = true;
            const std::string text = e.what();
            // Either wording is accepted: the press may find the connection broken, or may fail
            // while connecting again.
            EXPECT_TRUE(text.find("连接已断开") != std::string::npos || text.find("无法连接") != std::string::npos)
                << text;
        }
    }
    EXPECT_TRUE(failed);
}
