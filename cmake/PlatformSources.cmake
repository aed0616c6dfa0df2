# velanto_platform_sources(<var> <glob>...): the files matching the globs in the current source
# directory, where *_windows.cpp and *_macos.cpp are kept only on their own system and
# *_posix.cpp only where the system is not Windows.
function(velanto_platform_sources out)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARGN})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  if(NOT APPLE)
    list(FILTER sources EXCLUDE REGEX "_macos\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
