# The release package of the packaging build (preset release), made by `cpack` in the build
# directory: velanto-agent-<version>-<platform key>.tar.gz.
#   Linux: the executable velanto_agent alone at the top (as the installer of an update expects).
#   macOS: exactly one directory at the top, Velanto.app (as the installer of an update expects).
#   Windows: the update package is velanto_agent.exe itself; cpack zips it for handing out by hand.

include(PackagePlatform)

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
# The bundle or the executable alone at the top: an update's installer takes exactly that.
if(NOT WIN32)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
endif()
# Not stripped on macOS: changing the executable after the linker signed it would leave an arm64
# program that does not start until the bundle is signed again.
if(NOT APPLE)
  set(CPACK_STRIP_FILES ON)
endif()
# Source packages are not made: the repository is the source.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
