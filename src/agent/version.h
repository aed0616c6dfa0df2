#pragma once

namespace velanto {

// Dotted decimal, no leading "v"; a non-numeric piece marks a development build.
inline constexpr char APP_VERSION[] = "1.1.1";

}  // namespace velanto
