#pragma once
// The one header that the updater's modules (fetch/, state/, install/, signature/) include from the
// updater's top: each of them throws this error and the orchestrator catches it. It includes
// nothing of ours.
#include <stdexcept>
namespace velanto {
// An expected failure of the update path; its message is a whole Chinese sentence for the user.
class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
}  // namespace velanto
