#pragma once
// The calendar time of this machine's time zone, safe on any thread (std::localtime shares
// one buffer between threads).

#include <ctime>

namespace velanto {

// Any thread. The fields of `t` in local time; all zero when the system cannot convert it.
std::tm local_time(std::time_t t);

}  // namespace velanto
