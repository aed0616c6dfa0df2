/*
 * Checks two JSON helpers against tables of cases: the text a value is shown as, and the test that
 * lets a number into arithmetic.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "agent/json/json.h"

using namespace velanto;

TEST(JsonText, NumberTextIsShortestAndShowsADecimalForDoubles) {
    // A whole double keeps its .0, so 3000.0 and the integer 5 stay distinguishable; a string
    // comes back without quotes.
    struct Case { Json in; const char* out; } cases[] = {
        {3000.0, "3000.0"}, {12.3, "12.3"}, {-0.5, "-0.5"}, {5, "5"}, {-12, "-12"},
        {1e16, "1e+16"}, {1234567.0, "1234567.0"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
        {1700000000123.4, "1700000000123.4"}, {nullptr, "null"}, {true, "true"}, {"文本", "文本"},
    };
    for (auto& c : cases) EXPECT_EQ(value_text(c.in), c.out) << c.in.dump();
}

TEST(JsonNumber, OnlyFiniteNumbersWithinTheLimitAreFitForArithmetic) {
    // The limit itself passes with either sign; text, booleans, null and arrays are refused, not
    // converted.
    struct Case {
        Json value;
        std::optional<double> out;
    } cases[] = {
        {1e15, 1e15},       {-1e15, -1e15}, {1.0000001e15, std::nullopt}, {-1.7e308, std::nullopt},
        {12, 12.0},         {0.5, 0.5},     {"12", std::nullopt},          {nullptr, std::nullopt},
        {Json::array({1}), std::nullopt},   {true, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(number_within(c.value, 1e15), c.out) << c.value.dump();
}
