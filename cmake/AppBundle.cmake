# The macOS application bundle: its Info.plist and the localised accessibility usage text,
# written from the templates in packaging/macos. The tests write the same files on any system.

# The system keeps the accessibility permission under this identifier; the key sender resets
# the permission under the same one.
set(VELANTO_BUNDLE_ID "com.velanto.agent")
# Velanto.app, with Contents/MacOS/Velanto: an update installs only a bundle whose executable
# has the running one's name, so this name stays the same from release to release.
set(VELANTO_BUNDLE_NAME "Velanto")
# Contents/Resources/velanto.icns, made by cmake/AppIcon.cmake.
set(VELANTO_BUNDLE_ICON "velanto.icns")
# Shown where the system explains why the program asks for the accessibility permission.
set(VELANTO_ACCESSIBILITY_USAGE_ZH
    "弦汐 Velanto 被控端需要辅助功能权限，才能在控制端指定的时刻向前台的播放器按下空格键，开始或暂停播放。它不读取屏幕内容，也不记录您的按键。")
set(VELANTO_ACCESSIBILITY_USAGE_EN
    "Velanto needs the Accessibility permission to press the Space key in the player in front at the moment the show's controller cues, to start or pause playback. It does not read the screen or record your keystrokes.")

set(velanto_bundle_templates ${CMAKE_CURRENT_LIST_DIR}/../packaging/macos)

# velanto_write_bundle_info(<dir> VERSION <version> MIN_SYSTEM <macOS version>)
# Writes <dir>/Info.plist, <dir>/zh-Hans.lproj/InfoPlist.strings and
# <dir>/en.lproj/InfoPlist.strings.
function(velanto_write_bundle_info dir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "VERSION;MIN_SYSTEM" "")
  if(NOT arg_VERSION OR NOT arg_MIN_SYSTEM)
    message(FATAL_ERROR "velanto_write_bundle_info: VERSION and MIN_SYSTEM are required")
  endif()
  set(BUNDLE_EXECUTABLE ${VELANTO_BUNDLE_NAME})
  set(BUNDLE_VERSION ${arg_VERSION})
  set(BUNDLE_MIN_SYSTEM ${arg_MIN_SYSTEM})
  # The development region is Chinese: its text is the plist's own.
  set(USAGE_TEXT ${VELANTO_ACCESSIBILITY_USAGE_ZH})
  configure_file(${velanto_bundle_templates}/Info.plist.in ${dir}/Info.plist @ONLY)
  configure_file(${velanto_bundle_templates}/InfoPlist.strings.in
                 ${dir}/zh-Hans.lproj/InfoPlist.strings @ONLY)
  set(USAGE_TEXT ${VELANTO_ACCESSIBILITY_USAGE_EN})
  configure_file(${velanto_bundle_templates}/InfoPlist.strings.in
                 ${dir}/en.lproj/InfoPlist.strings @ONLY)
endfunction()

# velanto_app_bundle(<target>): on macOS the program becomes Velanto.app with the files above.
function(velanto_app_bundle target)
  if(NOT APPLE)
    return()
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_bundle)
  velanto_write_bundle_info(${dir} VERSION ${VELANTO_APP_VERSION}
                            MIN_SYSTEM ${CMAKE_OSX_DEPLOYMENT_TARGET})
  foreach(language zh-Hans en)
    set(strings ${dir}/${language}.lproj/InfoPlist.strings)
    target_sources(${target} PRIVATE ${strings})
    set_source_files_properties(${strings} PROPERTIES
      MACOSX_PACKAGE_LOCATION Resources/${language}.lproj)
  endforeach()
  # The icon; its name is the plist's CFBundleIconFile.
  target_sources(${target} PRIVATE ${VELANTO_ICON_ICNS})
  set_source_files_properties(${VELANTO_ICON_ICNS} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  # CMake reads the plist as a template once more; ours has no placeholders left.
  set_target_properties(${target} PROPERTIES
    MACOSX_BUNDLE ON
    OUTPUT_NAME ${VELANTO_BUNDLE_NAME}
    MACOSX_BUNDLE_INFO_PLIST ${dir}/Info.plist)
endfunction()
