#pragma once
// The words of a failure caught as an exception, for a log line, a receipt or a message box.

#include <exception>
#include <string>

namespace velanto {

// What a failure that is no standard exception is called.
inline constexpr char UNKNOWN_ERROR_TEXT[] = "未知错误";

// A standard exception's what(); `unknown` for anything else thrown, and for no exception at all.
// Any thread.
std::string exception_text(const std::exception_ptr& error, const std::string& unknown = UNKNOWN_ERROR_TEXT);

}  // namespace velanto
