/*
 * Derives the hover and pressed colours of a control from its base colour by darkening each
 * channel.
 */
#include "gui/controls/colors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velanto::detail {

namespace {

// Returns -1 for a character that is no hex digit.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Anything but "#rrggbb" comes back unchanged. With factor 0.2, "#336699" has channels 51, 102,
// 153, which become 41, 82, 122: "#29527a".
std::string shade(const std::string& colour, double factor) {
    if (colour.size() != 7 || colour[0] != '#') return colour;
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
        const int hi = hex_digit(colour[1 + 2 * i]);
        const int lo = hex_digit(colour[2 + 2 * i]);
        if (hi < 0 || lo < 0) return colour;
        // nearbyint rounds the exact product to nearest, ties to even.
        const double scaled = std::nearbyint((hi * 16 + lo) * (1.0 - factor));
        rgb[i] = static_cast<int>(std::clamp(scaled, 0.0, 255.0));
    }
    char out[8];
    std::snprintf(out, sizeof out, "#%02x%02x%02x", rgb[0], rgb[1], rgb[2]);
    return out;
}

std::string look_color(const std::string& base, bool hovered, bool pressed) {
    // Pressed is tested first, so it wins while the pointer also hovers.
    if (pressed) return shade(base, 0.2);
    if (hovered) return shade(base, 0.08);
    return base;
}

}  // namespace velanto::detail
