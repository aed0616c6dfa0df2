// macOS and Linux: dlopen/dlsym.
#include "agent/system/runtimelib.h"

#include <dlfcn.h>

namespace velanto {

std::optional<std::vector<void*>> load_symbols(const std::string& path,
                                               std::initializer_list<const char*> names) {
    // No dlclose: another binding of the same file may be using it.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) return std::nullopt;
    std::vector<void*> symbols;
    symbols.reserve(names.size());
    for (const char* name : names) {
        void* symbol = dlsym(library, name);
        if (!symbol) return std::nullopt;
        symbols.push_back(symbol);
    }
    return symbols;
}

}  // namespace velanto
