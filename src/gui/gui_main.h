#pragma once

namespace velanto {

// The program: reads the arguments, builds the window and runs it until it is closed.
// Returns the exit status; the caller ends the process without running destructors, because
// detached engine and fire threads may still be running.
int gui_main(int& argc, char** argv);

}  // namespace velanto
