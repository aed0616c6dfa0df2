# One suffix rule for every folder. A file named for a system is compiled on that system only:
#   *_windows.cpp on Windows, *_macos.cpp on macOS, *_linux.cpp on Linux, *_posix.cpp everywhere
#   but Windows; a system's own file replaces the POSIX one of the same name (priority_linux.cpp
#   over priority_posix.cpp on Linux).
# A file named for a technology (*_winapi, *_sendinput, *_mach, *_foundation, *_quartz, *_xtest,
# *_xlib, *_xdg, *_launchd, *_runkey) holds that system's logic behind a table of functions or a
# library loaded at run time: it is compiled on every system, so its tests run here against
# stand-ins.

# velanto_platform_filter(<var> <file>...): the files that this system compiles.
function(velanto_platform_filter out)
  set(sources ${ARGN})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  if(APPLE)
    set(own macos)
  else()
    list(FILTER sources EXCLUDE REGEX "_macos\\.cpp$")
  endif()
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    set(own linux)
  else()
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  endif()
  if(own)
    foreach(source ${sources})
      if(source MATCHES "^(.*)_${own}\\.cpp$")
        list(REMOVE_ITEM sources "${CMAKE_MATCH_1}_posix.cpp")
      endif()
    endforeach()
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# velanto_platform_sources(<var> <glob>...): the files matching the globs in the current source
# directory that this system compiles.
function(velanto_platform_sources out)
  file(GLOB sources CONFIGURE_DEPENDS ${ARGN})
  velanto_platform_filter(sources ${sources})
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
