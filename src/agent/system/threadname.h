#pragma once

#include <string>

namespace velanto {

// Names the calling thread for debuggers and system tools. Linux keeps only 15 bytes, so the
// system name may be cut; callers keep the full name wherever they print it.
void set_current_thread_name(const std::string& name);

}  // namespace velanto
