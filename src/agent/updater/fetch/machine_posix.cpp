/*
 * Takes the machine name from uname(); a failed call gives an empty string.
 */
#include "agent/updater/fetch/machine.h"

#include <sys/utsname.h>

namespace velanto {

std::string os_machine_name() {
    struct utsname name {};
    if (uname(&name) != 0) return {};
    return name.machine;
}

}  // namespace velanto
