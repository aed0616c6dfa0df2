// The guarded reader of outside JSON.
#include <gtest/gtest.h>

#include <string>

#include "agent/net/jsonread.h"

using namespace velanto;

namespace {

// Depth 3 gives "[[[]]]", valid JSON nested exactly that deep.
std::string arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(ReadJson, RefusesNestingBeyondTheLimitAndReportsInvalidText) {
    using S = JsonRead::Status;
    struct Case {
        std::string text;
        S status;
    };
    // The limit itself is still allowed, and an object counts as a level like an array: wrapping
    // MAX_JSON_DEPTH - 1 arrays in one passes, wrapping MAX_JSON_DEPTH does not.
    const Case cases[] = {
        {arrays(MAX_JSON_DEPTH), S::Ok},
        {R"({"a":)" + arrays(MAX_JSON_DEPTH - 1) + "}", S::Ok},
        {arrays(MAX_JSON_DEPTH + 1), S::TooDeep},
        {R"({"a":)" + arrays(MAX_JSON_DEPTH) + "}", S::TooDeep},
        {arrays(1000000), S::TooDeep},
        {std::string(1000000, '['), S::TooDeep},  // cut off: too deep is found before the end
        {R"({"type":"x","n":1.5})", S::Ok},
        {"{not json", S::Invalid},
        {"", S::Invalid},
        {"\"\xff\"", S::Invalid},  // ill-formed UTF-8 inside a string
        {"[1] 2", S::Invalid},
    };
    for (const auto& c : cases) {
        const JsonRead read = read_json(c.text);
        EXPECT_EQ(read.status, c.status) << c.text.substr(0, 40);
        EXPECT_EQ(read.ok(), c.status == S::Ok);
        // An error text must be present for every refusal and absent on success.
        EXPECT_EQ(read.error.empty(), c.status == S::Ok) << read.error;
    }
    // The second argument replaces the default limit, and the message names the limit (2), not the
    // depth found (3).
    EXPECT_EQ(read_json(arrays(3), 2).error, "JSON 嵌套超过 2 层");
    EXPECT_EQ(read_json(R"({"type":"x","n":1.5})").value, (Json{{"type", "x"}, {"n", 1.5}}));
}
