#pragma once
// The key injection's own failures. Each carries one UTF-8 Chinese text that is shown or
// logged unchanged.

#include <stdexcept>

namespace velanto {

// A press that could not be made, or a system on which we cannot press at all.
class KeySendError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The macOS permission cannot be tested at all (as opposed to "not trusted").
class AccessibilityCheckError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velanto
