#pragma once
// What the window and the panel say of the target program and the program in front.

#include <QString>

#include <optional>
#include <string>

namespace velanto {

struct ForegroundLine {
    enum class Look { Quiet, Good, Alert };
    QString text;        // the status line
    QString panel_text;  // the panel's shorter line; empty while no target is set
    Look look = Look::Quiet;
};

// `target` as joined (trimmed); `watching` while joined with a target; `front` the program in
// front (empty when none can be told), absent with `error` when the query failed.
ForegroundLine foreground_line(const std::string& target, bool watching, const std::optional<std::string>& front,
                               const std::string& error = {});

}  // namespace velanto
