#pragma once
// Colour arithmetic of the ready button.

#include <string>

namespace velanto::detail {

// "#rrggbb" darkened toward black by `factor` (0 keeps it, 1 gives black), in lower case;
// anything else (colour names, short or malformed values) comes back unchanged.
std::string shade(const std::string& colour, double factor);

// The background shown for a base colour: pressed wins over hovered.
std::string look_color(const std::string& base, bool hovered, bool pressed);

}  // namespace velanto::detail
