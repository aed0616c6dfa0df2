#pragma once
// APP_VERSION. Defined in the file that CMake generates from version.cpp.in (cache variable
// VELANTO_APP_VERSION), so that a build of another version compiles that one file alone.

namespace velanto {

// Dotted decimal, no leading "v"; a non-numeric piece marks a development build.
extern const char* const APP_VERSION;

}  // namespace velanto
