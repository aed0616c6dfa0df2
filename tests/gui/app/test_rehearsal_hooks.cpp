// The test-only switches: honoured in a build made for tests, ignored by one without tests
// (this file is built both ways, VELANTO_EXPECT_TEST_SWITCHES says which).
#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include "gui/app/rehearsal_hooks.h"

using namespace velanto;

TEST(TestSwitches, OnlyABuildMadeForTestsHonoursThem) {
    qputenv("VELANTO_TEST_ONLY_HEALTH_CONFIRM_MS", QByteArray("1000"));
    qputenv("VELANTO_TEST_ONLY_INSTALL_UNASKED", QByteArray("1"));
    const RehearsalHooks hooks = rehearsal_hooks_from_env();
    if (VELANTO_EXPECT_TEST_SWITCHES) {
        EXPECT_EQ(hooks.health_confirm_ms, 1000);
        EXPECT_TRUE(hooks.install_unasked);
    } else {
        EXPECT_FALSE(hooks.health_confirm_ms.has_value());
        EXPECT_FALSE(hooks.install_unasked);
    }
    qunsetenv("VELANTO_TEST_ONLY_HEALTH_CONFIRM_MS");
    qunsetenv("VELANTO_TEST_ONLY_INSTALL_UNASKED");
}
