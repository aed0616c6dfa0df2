# Configures the preset `release` in a scratch directory, without building, and checks what the
# packaging build would make of it: the packaged property on the one file that reads it, the
# version, the publisher key and Apple team, the package that cpack writes, and a build of the
# program alone. A development version is refused, and so is a build without a publisher key
# unless unsigned updates are asked for by name, a malformed team identifier, and (by the rule
# that the configuration applies) a macOS packaging build without a team.
#   cmake -DSOURCE_DIR=<repository> -DWORK_DIR=<scratch> -P release_preset.cmake

function(fail what)
  message(FATAL_ERROR "release preset: ${what}")
endfunction()

# A minisign public key's text (the tests never sign with it).
set(KEY RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3)
set(TEAM AB12CD34EF)

function(configure version out_rc out_text)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --preset release -B ${WORK_DIR} -DVELANTO_APP_VERSION=${version}
            ${ARGN}
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
configure(9.8.7 rc text -DVELANTO_UPDATE_PUBLIC_KEYS=${KEY} -DVELANTO_MAC_TEAM_ID=${TEAM})
if(NOT rc EQUAL 0)
  fail("configuring failed:\n${text}")
endif()

# read_compile_commands(): `commands` and its `last` index, of the build in WORK_DIR.
macro(read_compile_commands)
  file(READ ${WORK_DIR}/compile_commands.json commands)
  string(JSON count LENGTH "${commands}")
  math(EXPR last "${count} - 1")
endmacro()
read_compile_commands()
# expect_define(<source path regex> <define> <failure text>): the source is compiled, with it.
function(expect_define source define failure)
  set(seen OFF)
  foreach(i RANGE ${last})
    string(JSON file GET "${commands}" ${i} file)
    string(JSON command GET "${commands}" ${i} command)
    if(file MATCHES "${source}")
      set(seen ON)
      if(NOT command MATCHES "-D${define}( |$)")
        fail("${failure}: ${command}")
      endif()
    endif()
  endforeach()
  if(NOT seen)
    fail("${source} is not compiled")
  endif()
endfunction()
# The packaged property reaches platform.cpp, and nothing else defines it.
expect_define("/src/agent/system/platform\\.cpp$" VELANTO_PACKAGED_BUILD=1
              "platform.cpp is not compiled as the packaged application")
# The publisher's team reaches the file that checks a staged macOS bundle.
set(team_seen OFF)
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  string(JSON command GET "${commands}" ${i} command)
  if(file MATCHES "/src/agent/updater/signature/codesign\\.cpp$" AND
     command MATCHES "-DVELANTO_MAC_TEAM_ID=[^ ]*${TEAM}")
    set(team_seen ON)
  endif()
endforeach()
if(NOT team_seen)
  fail("codesign.cpp is not compiled with the publisher's team ${TEAM}")
endif()
# The test-only switches are compiled out.
expect_define("/src/gui/app/rehearsal_hooks\\.cpp$" VELANTO_TEST_SWITCHES=0
              "rehearsal_hooks.cpp keeps the test switches")

file(READ ${WORK_DIR}/src/agent/generated/agent/system/version.cpp version_cpp)
if(NOT version_cpp MATCHES "APP_VERSION = \"9\\.8\\.7\";")
  fail("version.cpp does not hold 9.8.7:\n${version_cpp}")
endif()

file(READ ${WORK_DIR}/src/agent/generated/agent/updater/signature/update_keys.cpp keys_cpp)
if(NOT keys_cpp MATCHES "\"${KEY}\"")
  fail("update_keys.cpp does not hold the publisher key:\n${keys_cpp}")
endif()

file(READ ${WORK_DIR}/CPackConfig.cmake cpack)
if(NOT cpack MATCHES "set\\(CPACK_PACKAGE_FILE_NAME \"velanto-agent-9\\.8\\.7-[a-z]+-[a-z0-9_]+\"\\)")
  fail("the package is not named velanto-agent-9.8.7-<platform>")
endif()
if(NOT WIN32 AND NOT cpack MATCHES "set\\(CPACK_GENERATOR \"TGZ\"\\)")
  fail("the package is not a .tar.gz")
endif()
# The installers take the program (Linux) or the bundle (macOS) alone at the archive's top.
if(NOT WIN32 AND NOT cpack MATCHES "set\\(CPACK_INCLUDE_TOPLEVEL_DIRECTORY \"OFF\"\\)")
  fail("the package wraps the program in a directory")
endif()
file(READ ${WORK_DIR}/cmake_install.cmake install_rules)
if(NOT install_rules MATCHES "file\\(INSTALL [^\n]*(/velanto_agent\"|/Velanto\\.app\")")
  fail("the program is not installed into the package")
endif()

# cpack builds `all` first: the program, not the developer tools.
file(STRINGS ${WORK_DIR}/build.ninja all_line REGEX "^build all: phony")
file(STRINGS ${WORK_DIR}/build.ninja gui_line REGEX "^build src/gui/all: phony")
if(all_line MATCHES "tools/" OR NOT all_line MATCHES "src/gui/all" OR
   NOT gui_line MATCHES "velanto_agent|Velanto")
  fail("`all` is not the program alone: ${all_line}")
endif()

configure(9.8.7 rc text -DVELANTO_UPDATE_PUBLIC_KEYS= -DVELANTO_UNSIGNED_UPDATES=OFF)
if(rc EQUAL 0 OR NOT text MATCHES "needs a publisher key" OR NOT text MATCHES "VELANTO_UNSIGNED_UPDATES=ON")
  fail("a build without a publisher key was not refused:\n${text}")
endif()
configure(9.8.7 rc text -DVELANTO_UPDATE_PUBLIC_KEYS= -DVELANTO_UNSIGNED_UPDATES=ON)
if(NOT rc EQUAL 0)
  fail("unsigned updates asked for by name were refused:\n${text}")
endif()
configure(9.8.7 rc text "-DVELANTO_UPDATE_PUBLIC_KEYS=${KEY}\;not-a-key")
if(rc EQUAL 0 OR NOT text MATCHES "is not a minisign public key")
  fail("a malformed key was not refused:\n${text}")
endif()

configure(9.8.7 rc text -DVELANTO_UPDATE_PUBLIC_KEYS=${KEY} "-DVELANTO_MAC_TEAM_ID=AB12CD34EF\" or \"x")
if(rc EQUAL 0 OR NOT text MATCHES "is not an Apple team identifier")
  fail("a malformed team identifier was not refused:\n${text}")
endif()
# This machine cannot configure for macOS: the rule the configuration applies is asked directly.
include(${SOURCE_DIR}/cmake/PublisherTeam.cmake)
# Each row: system, packaged, team ("-" for none), refused.
foreach(row "Darwin ON - ON" "Darwin ON ${TEAM} OFF" "Darwin OFF - OFF" "Linux ON - OFF" "Windows ON - OFF")
  separate_arguments(row)
  list(GET row 0 system)
  list(GET row 1 packaged)
  list(GET row 2 team)
  list(GET row 3 expected)
  if(team STREQUAL "-")
    set(team "")
  endif()
  velanto_mac_team_error(error "${system}" "${packaged}" "${team}")
  if(expected AND NOT error MATCHES "needs the publisher's Apple team identifier")
    fail("a ${system} packaging build without a team was not refused")
  elseif(NOT expected AND error)
    fail("${system} (packaged ${packaged}, team '${team}') was refused: ${error}")
  endif()
endforeach()

# A packaged build configured by hand, tests on, without the preset: still no test switches.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G Ninja -DVELANTO_PACKAGED=ON
          -DVELANTO_BUILD_TESTS=ON -DVELANTO_APP_VERSION=9.8.7 -DVELANTO_UPDATE_PUBLIC_KEYS=${KEY}
          -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  fail("configuring a packaged build without the preset failed:\n${out}${err}")
endif()
read_compile_commands()
expect_define("/src/gui/app/rehearsal_hooks\\.cpp$" VELANTO_TEST_SWITCHES=0
              "a packaged build configured without the preset keeps the test switches")

configure(1.2.0-rc1 rc text -DVELANTO_UPDATE_PUBLIC_KEYS=${KEY})
if(rc EQUAL 0 OR NOT text MATCHES "needs a release version")
  fail("a development version was not refused:\n${text}")
endif()

file(REMOVE_RECURSE ${WORK_DIR})
