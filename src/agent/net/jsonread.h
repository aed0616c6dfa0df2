#pragma once
// The one reader of JSON that comes from outside (the server, files on disk). Copying, printing
// or comparing a value recurses once per level, so anything nested deeper than a real message
// could overflow a thread's stack; such input is refused before a value is built.

#include <string>
#include <string_view>

#include "agent/json/json.h"

namespace velanto {

// Deeper than any message, manifest or settings file the agent reads (a manifest nests about 4).
inline constexpr int MAX_JSON_DEPTH = 64;

struct JsonRead {
    enum class Status { Ok, Invalid, TooDeep };
    Status status = Status::Invalid;
    Json value;         // discarded unless Ok
    std::string error;  // the reader's text when Invalid, ours when TooDeep; empty when Ok

    bool ok() const { return status == Status::Ok; }
};

// Any thread. Ill-formed UTF-8 inside strings is Invalid.
JsonRead read_json(std::string_view text, int max_depth = MAX_JSON_DEPTH);

}  // namespace velanto
