#pragma once
// The few system calls a Wayland connection needs beyond libwayland: the keymap handed over as a
// file and the wait for the compositor's socket. Kept apart so that the binding builds on every
// system; elsewhere than on Linux its halves only fail.

#include <cstdint>
#include <string>

namespace velanto {

// An in-memory file holding `text` and its final NUL (the keymap's reader wants it), its size in
// `size`; -1 on failure. Close it with close_file.
int text_file(const std::string& text, std::uint32_t& size);
void close_file(int fd);

// Waits at most `timeout_ms` for `fd` to be readable: > 0 readable, 0 not in time, < 0 failed.
// A wait cut short by a signal is resumed.
int wait_readable(int fd, int timeout_ms);

}  // namespace velanto
