#include <gtest/gtest.h>

#include "agent/json/json.h"

using namespace velanto;

TEST(JsonText, NumberTextIsShortestAndShowsADecimalForDoubles) {
    struct Case { Json in; const char* out; } cases[] = {
        {3000.0, "3000.0"}, {12.3, "12.3"}, {-0.5, "-0.5"}, {5, "5"}, {-12, "-12"},
        {1e16, "1e+16"}, {1234567.0, "1234567.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {1700000000123.4, "1700000000123.4"}, {nullptr, "null"}, {true, "true"}, {"文本", "文本"},
    };
    for (auto& c : cases) EXPECT_EQ(value_text(c.in), c.out) << c.in.dump();
}
