#pragma once
#include <stdexcept>
namespace velanto {
// An expected failure of the update path; its message is a whole Chinese sentence for the user.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
}  // namespace velanto
