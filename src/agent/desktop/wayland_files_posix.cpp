#include "agent/desktop/wayland_files.h"

// Wayland compositors run on Linux only.

namespace velanto {

int text_file(const std::string&, std::uint32_t& size) {
    size = 0;
    return -1;
}

void close_file(int) {}

int wait_readable(int, int) { return -1; }

}  // namespace velanto
