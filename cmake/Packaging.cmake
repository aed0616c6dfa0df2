# The release package of the packaging build (preset release), made by `cpack` in the build
# directory: velanto-agent-<version>-<platform key>.tar.gz.
#   Linux: a directory of the package's name holding the executable velanto_agent.
#   macOS: exactly one directory at the top, Velanto.app (as the installer of an update expects).
#   Windows: the update package is velanto_agent.exe itself; cpack zips it for handing out by hand.

# The package's platform in the words of the update manifest's keys (windows-x64, macos-arm64,
# macos-x86_64, linux-x86_64); a macOS build for several architectures is "universal".
function(velanto_package_platform out)
  if(WIN32)
    set(os windows)
  elseif(APPLE)
    set(os macos)
  else()
    string(TOLOWER ${CMAKE_SYSTEM_NAME} os)
  endif()
  list(LENGTH CMAKE_OSX_ARCHITECTURES arch_count)
  if(APPLE AND arch_count GREATER 1)
    set(arch universal)
  elseif(APPLE AND arch_count EQUAL 1)
    set(arch ${CMAKE_OSX_ARCHITECTURES})
  else()
    string(TOLOWER ${CMAKE_SYSTEM_PROCESSOR} arch)
  endif()
  if(arch STREQUAL "amd64")
    set(arch x64)
  elseif(arch STREQUAL "aarch64")
    set(arch arm64)
  endif()
  set(${out} ${os}-${arch} PARENT_SCOPE)
endfunction()

install(TARGETS velanto_agent RUNTIME DESTINATION . BUNDLE DESTINATION .)

velanto_package_platform(velanto_platform)
set(CPACK_PACKAGE_NAME velanto-agent)
set(CPACK_PACKAGE_VENDOR Velanto)
set(CPACK_PACKAGE_VERSION ${VELANTO_APP_VERSION})
set(CPACK_PACKAGE_FILE_NAME velanto-agent-${VELANTO_APP_VERSION}-${velanto_platform})
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()
if(APPLE)
  # The bundle alone at the top. Not stripped: changing the executable after the linker signed
  # it would leave an arm64 program that does not start until the bundle is signed again.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_STRIP_FILES ON)
endif()
# Source packages are not made: the repository is the source.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
