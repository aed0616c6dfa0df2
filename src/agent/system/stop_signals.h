#pragma once
// SIGINT and SIGTERM (on Windows the console's Ctrl-C, Ctrl-Break and close) as an orderly stop
// request for the programs without a window, handled on a thread of their own rather than in a
// signal handler.

#include <functional>

namespace velanto {

// Call first in main, before any thread exists: every thread started later inherits the block,
// so only the watcher ever receives the two signals.
void block_stop_signals();

// Starts a detached thread that waits for SIGINT or SIGTERM and then calls on_stop once.
void watch_stop_signals(std::function<void()> on_stop);

}  // namespace velanto
