/*
 * Writes out what is still buffered first, because _Exit flushes no streams.
 */
#include "agent/updater/process/process_end.h"

#include <cstdio>
#include <cstdlib>

#include "agent/log/logsetup.h"

namespace velanto {

void end_process() {
    flush_log();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace velanto
