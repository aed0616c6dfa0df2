#pragma once

namespace velanto {

// The program: with "--selftest" anywhere among the arguments only the self-test; otherwise the
// start-up health gate, then the window until it is closed. Returns the exit status (1 when
// the user gave up the macOS permission gate); the caller ends the process without running destructors, because
// detached engine and fire threads may still be running.
int gui_main(int& argc, char** argv);

}  // namespace velanto
