/*
 * Runs a table of platform flag, application data path and home through app_data_dir_for, so the
 * Windows rule, its fallback to home and the rule for other systems are checked on whichever
 * platform runs the test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/files/app_paths.h"

using namespace velanto;
namespace fs = std::filesystem;

TEST(AppDataDir, WindowsUsesAppDataOrHomeOthersUseDotConfig) {
    struct Case { bool windows; fs::path appdata; fs::path home; fs::path expected; } cases[] = {
        {true, "C:/Users/a/AppData/Roaming", "C:/Users/a", "C:/Users/a/AppData/Roaming/Velanto"},
        {true, "", "C:/Users/a", "C:/Users/a/Velanto"},
        {false, "/ignored", "/home/a", "/home/a/.config/Velanto"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::app_data_dir_for(c.windows, c.appdata, c.home), c.expected)
            << c.expected;
}
