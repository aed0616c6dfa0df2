#include "agent/updater/fetch/machine.h"

#include <windows.h>

namespace velanto {

// The native architecture, also for a 32-bit or emulated process, named as Windows names it
// in PROCESSOR_ARCHITECTURE.
std::string os_machine_name() {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "AMD64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "ARM64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "x86";
        case PROCESSOR_ARCHITECTURE_ARM:
            return "ARM";
        default:
            return {};
    }
}

}  // namespace velanto
