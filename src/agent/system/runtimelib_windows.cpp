// Windows: LoadLibraryW/GetProcAddress. Qt-free, so that the cross compiler builds it.
#include "agent/system/runtimelib.h"

#include <windows.h>

namespace velanto {

std::optional<std::vector<void*>> load_symbols(const std::string& path,
                                               std::initializer_list<const char*> names) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (n <= 0) return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
    // No FreeLibrary: another binding of the same file may be using it.
    HMODULE library = LoadLibraryW(wide.c_str());
    if (!library) return std::nullopt;
    std::vector<void*> symbols;
    symbols.reserve(names.size());
    for (const char* name : names) {
        void* symbol = reinterpret_cast<void*>(GetProcAddress(library, name));
        if (!symbol) return std::nullopt;
        symbols.push_back(symbol);
    }
    return symbols;
}

}  // namespace velanto
