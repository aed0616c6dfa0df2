#pragma once
// How a process that has handed over to its successor (an installation or a rollback) ends.

namespace velanto {

// Flushes the log and leaves with status 0 at once, running no destructors: detached update
// and engine threads may still run and must not race the teardown of globals. Any thread.
[[noreturn]] void end_process();

}  // namespace velanto
