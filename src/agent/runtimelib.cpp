#include "agent/runtimelib.h"

#include <QLibrary>
#include <QString>

namespace velanto {

std::optional<std::vector<void*>> load_symbols(const std::string& path,
                                               std::initializer_list<const char*> names) {
    // QLibrary is dlopen/dlsym on macOS and Linux, and also builds on Windows.
    QLibrary library(QString::fromStdString(path));
    if (!library.load()) return std::nullopt;
    std::vector<void*> symbols;
    symbols.reserve(names.size());
    for (const char* name : names) {
        void* symbol = reinterpret_cast<void*>(library.resolve(name));
        // No unload: another binding of the same file may be using it.
        if (!symbol) return std::nullopt;
        symbols.push_back(symbol);
    }
    return symbols;
}

}  // namespace velanto
