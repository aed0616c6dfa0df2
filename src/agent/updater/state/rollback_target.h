#pragma once
// This system's installation as the start-up health gate and the rollback see it. The caller
// hands one in: the system's installer (install/system_installer.h) is one, a test may bring its
// own. The state module asks nothing else of the installers.

#include <filesystem>
#include <optional>

namespace velanto {

class RollbackTarget {
public:
    virtual ~RollbackTarget() = default;

    // The previous version kept beside the installation (`<exe>.old`, `<bundle>.old`) when it
    // exists, else absent. Any thread.
    virtual std::optional<std::filesystem::path> previous_installation() const = 0;

    // Puts the previous version back. Either ends the process, or returns after its swap (the
    // caller then ends the process), or throws UpdateError. "update-rollback" thread, or the
    // main thread from the start-up health gate.
    virtual void roll_back() = 0;

    // Removes what an earlier installation or rollback left beside the installation. Failures
    // are ignored. Main thread, at start-up.
    virtual void clean_leftovers() = 0;
};

}  // namespace velanto
