#pragma once
// A table-driven runner for the programs that run under Wine: GoogleTest is not built for the
// cross compiler here, and these few checks need no more than named cases and failures that
// say where they happened.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wintest {

struct Case {
    const char* name;
    std::function<void()> body;
};

// Registers cases from each test file before main runs.
std::vector<Case>& registry();
struct Register {
    Register(const char* name, std::function<void()> body) { registry().push_back({name, body}); }
};

// Records a failure of the running case; the case goes on.
void fail(const char* file, int line, const std::string& what);

}  // namespace wintest

#define WT_CONCAT2(a, b) a##b
#define WT_CONCAT(a, b) WT_CONCAT2(a, b)
#define WINTEST(name)                                                          \
    static void name();                                                        \
    static wintest::Register WT_CONCAT(register_, name)(#name, &name);         \
    static void name()
#define CHECK(cond) \
    ((cond) ? void() : wintest::fail(__FILE__, __LINE__, "CHECK(" #cond ")"))
#define CHECK_EQ(a, b)                                                                      \
    (((a) == (b)) ? void()                                                                  \
                  : wintest::fail(__FILE__, __LINE__,                                       \
                                  std::string("CHECK_EQ(" #a ", " #b "): ") + std::to_string(a) + \
                                      " != " + std::to_string(b)))
#define CHECK_STR(a, b)                                                                    \
    ((std::string(a) == std::string(b))                                                    \
         ? void()                                                                          \
         : wintest::fail(__FILE__, __LINE__,                                               \
                         std::string("CHECK_STR(" #a ", " #b "):\n  \"") + std::string(a) + \
                             "\"\n  \"" + std::string(b) + "\""))
