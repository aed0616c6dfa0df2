#pragma once
// Binding a system library at run time, so that code for another system's frameworks builds
// (and is tested against stand-ins) everywhere.

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace velanto {

// Loads the library at `path` and returns the address of every symbol in `names`, in order.
// Empty when the library does not load or lacks any of them: half a library is no library.
// Never throws; a loaded library stays loaded for the life of the process.
std::optional<std::vector<void*>> load_symbols(const std::string& path,
                                               std::initializer_list<const char*> names);

}  // namespace velanto
