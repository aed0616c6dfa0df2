/*
 * Converts a time with localtime_r into a buffer local to the call.
 */
#include "agent/system/localtime.h"

namespace velanto {

std::tm local_time(std::time_t t) {
    std::tm out{};
    if (!localtime_r(&t, &out)) return std::tm{};
    return out;
}

}  // namespace velanto
