// Runs every registered case, or those whose names contain the first argument; exit status 1
// when any failed. Output is UTF-8.
#include <windows.h>

#include <cstring>

#include "wintest.h"

namespace wintest {

namespace {
int failures_in_case = 0;
}

// The static lives inside the function because Register objects in other files call this during
// static initialization, whose order across files is unspecified; the first call builds the
// vector.
std::vector<Case>& registry() {
    static std::vector<Case> cases;
    return cases;
}

void fail(const char* file, int line, const std::string& what) {
    ++failures_in_case;
    std::printf("  FAILED %s:%d: %s\n", file, line, what.c_str());
}

}  // namespace wintest

int main(int argc, char** argv) {
    SetConsoleOutputCP(CP_UTF8);
    // Unbuffered, so the lines printed before a case crashes the process are not lost.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int failed = 0, ran = 0;
    for (const auto& c : wintest::registry()) {
        if (argc > 1 && !std::strstr(c.name, argv[1])) continue;
        ++ran;
        std::printf("[ RUN  ] %s\n", c.name);
        wintest::failures_in_case = 0;
        try {
            c.body();
        } catch (const std::exception& e) {
            wintest::fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        std::printf("[ %s ] %s\n", wintest::failures_in_case ? "FAIL" : " OK ", c.name);
        if (wintest::failures_in_case) ++failed;
    }
    std::printf("%d of %d cases passed\n", ran - failed, ran);
    // A filter that matches no case also exits 1, so a mistyped name cannot pass as success.
    return failed || ran == 0 ? 1 : 0;
}
