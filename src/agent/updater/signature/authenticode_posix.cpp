// No Authenticode outside Windows: a Windows package is never accepted here.
#include "agent/updater/signature/authenticode.h"

namespace velanto {

const WinTrustApi* system_wintrust_api() {
    return nullptr;
}

}  // namespace velanto
