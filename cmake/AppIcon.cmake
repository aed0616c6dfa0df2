# The agent's icon, generated at build time from packaging/icon/velanto.svg: PNGs for the window
# (the window's sizes compiled into velanto_gui as the resources :/icon/velanto-<size>.png), velanto.ico for the
# Windows program and velanto.icns for the macOS bundle. Tools: rsvg-convert (librsvg2-bin),
# icotool (icoutils), png2icns (icnsutils); scripts/setup installs them.

# The names in the Windows program's file properties.
set(VELANTO_COMPANY_NAME "Velanto Ltd")
set(VELANTO_PRODUCT_NAME "弦汐 Velanto 被控端")

set(VELANTO_ICON_SVG ${CMAKE_CURRENT_LIST_DIR}/../packaging/icon/velanto.svg)
set(VELANTO_ICON_DIR ${CMAKE_BINARY_DIR}/icon)
set(VELANTO_ICON_ICO ${VELANTO_ICON_DIR}/velanto.ico)
set(VELANTO_ICON_ICNS ${VELANTO_ICON_DIR}/velanto.icns)
# The window's sizes (its title bar, the task bar and the switcher, up to 200 %), built into the
# program; 512 only for the .icns. The .ico takes those up to 64 as bitmaps and 256 as PNG (as
# Windows stores large icons), the .icns those its format knows.
set(VELANTO_WINDOW_ICON_SIZES 16 24 32 48 64 128 256)
set(VELANTO_ICON_SIZES ${VELANTO_WINDOW_ICON_SIZES} 512)
set(velanto_ico_sizes 16 24 32 48 64)
set(velanto_icns_sizes 16 32 48 128 256 512)

find_program(VELANTO_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(VELANTO_ICOTOOL icotool REQUIRED)
find_program(VELANTO_PNG2ICNS png2icns REQUIRED)

# velanto_icon_files(<target>): the generated PNGs become resources of <target>; the .ico and
# .icns are built with them (custom target velanto_icon_files).
function(velanto_icon_files target)
  set(pngs)
  set(window_pngs)
  foreach(size ${VELANTO_ICON_SIZES})
    set(png ${VELANTO_ICON_DIR}/velanto-${size}.png)
    add_custom_command(OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${VELANTO_ICON_DIR}
      COMMAND ${VELANTO_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${VELANTO_ICON_SVG}
      DEPENDS ${VELANTO_ICON_SVG} VERBATIM)
    list(APPEND pngs ${png})
    if(size IN_LIST VELANTO_WINDOW_ICON_SIZES)
      list(APPEND window_pngs ${png})
    endif()
  endforeach()
  list(TRANSFORM velanto_ico_sizes REPLACE "(.+)" "${VELANTO_ICON_DIR}/velanto-\\1.png" OUTPUT_VARIABLE ico_pngs)
  add_custom_command(OUTPUT ${VELANTO_ICON_ICO}
    COMMAND ${VELANTO_ICOTOOL} -c -o ${VELANTO_ICON_ICO} ${ico_pngs} --raw=${VELANTO_ICON_DIR}/velanto-256.png
    DEPENDS ${ico_pngs} ${VELANTO_ICON_DIR}/velanto-256.png VERBATIM)
  list(TRANSFORM velanto_icns_sizes REPLACE "(.+)" "${VELANTO_ICON_DIR}/velanto-\\1.png" OUTPUT_VARIABLE icns_pngs)
  add_custom_command(OUTPUT ${VELANTO_ICON_ICNS}
    COMMAND ${VELANTO_PNG2ICNS} ${VELANTO_ICON_ICNS} ${icns_pngs}
    DEPENDS ${icns_pngs} VERBATIM)
  add_custom_target(velanto_icon_files DEPENDS ${pngs} ${VELANTO_ICON_ICO} ${VELANTO_ICON_ICNS})
  qt_add_resources(${target} velanto_icon PREFIX /icon BASE ${VELANTO_ICON_DIR} FILES ${window_pngs})
  add_dependencies(${target} velanto_icon_files)
endfunction()

# velanto_windows_resource(<dir>): writes <dir>/velanto_agent.rc, the program's icon and its
# version information (the Windows program's file properties).
function(velanto_windows_resource dir)
  string(REGEX MATCHALL "[0-9]+" parts "${VELANTO_APP_VERSION}.0.0.0.0")
  list(SUBLIST parts 0 4 parts)
  list(JOIN parts "," RC_VERSION_NUMBERS)
  set(RC_VERSION_TEXT ${VELANTO_APP_VERSION})
  set(RC_ICON ${VELANTO_ICON_ICO})
  configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../packaging/windows/velanto_agent.rc.in
                 ${dir}/velanto_agent.rc @ONLY)
endfunction()
