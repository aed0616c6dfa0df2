// For the update state's kill test: saves two records in turn until killed, under the HOME it
// was given, and prints "saved" once the first save is done. The records match the test's own.
#include <cstdio>
#include <string>

#include "agent/updater/state/state.h"

int main() {
    using velanto::Json;
    const auto record = [](int streak, bool armed) {
        return Json{{"applied_version", "1.2.0"}, {"previous_version", "1.1.1"},
                    {"applied_at", "2024-03-05T07:08:09+08:00"}, {"confirmed", false},
                    {"crash_streak", streak}, {"launch_armed", armed}, {"clean_exit", false}};
    };
    const Json small = record(0, false);
    Json large = record(1, true);
    large["padding"] = std::string(200000, 'p');
    velanto::save_state_file(small);
    std::puts("saved");
    std::fflush(stdout);
    for (;;) {
        velanto::save_state_file(large);
        velanto::save_state_file(small);
    }
}
