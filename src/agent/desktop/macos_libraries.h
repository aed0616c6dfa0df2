#pragma once
// Where macOS keeps the frameworks and libraries that the agent binds at run time
// (macos_frameworks.h), so that code calling them builds everywhere.

namespace velanto {

inline constexpr char APPLICATION_SERVICES_PATH[] =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";
inline constexpr char CORE_FOUNDATION_PATH[] =
    "/System/Library/Frameworks/CoreFoundation.framework/CoreFoundation";
inline constexpr char QUARTZ_PATH[] =
    "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
// libproc's calls (proc_pidpath) are part of the system library.
inline constexpr char LIBSYSTEM_PATH[] = "/usr/lib/libSystem.B.dylib";

}  // namespace velanto
