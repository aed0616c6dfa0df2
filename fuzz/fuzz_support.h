#pragma once
// What the fuzz targets share: the input as text, a broken property as a crash, quiet logging.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <stdlib.h>

#include "agent/log/logsetup.h"

namespace velanto::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// libFuzzer keeps the input of any abort, so a broken property is reported like a crash.
inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

// Records below ERROR are dropped: writing each to standard error would slow fuzzing and bury
// libFuzzer's own lines. The log file lives in a scratch HOME, removed at a normal exit.
inline void quiet_logging() {
    static std::string home = "/tmp/velanto-fuzz-XXXXXX";
    if (!mkdtemp(home.data())) return;
    setenv("HOME", home.c_str(), 1);
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
    setup_logging(LogLevel::ERROR);
}

}  // namespace velanto::fuzz
