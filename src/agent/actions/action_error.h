#pragma once
// An action that could not run: the reason, one UTF-8 Chinese text shown or logged unchanged.

#include <stdexcept>

namespace velanto {

class ActionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace velanto
