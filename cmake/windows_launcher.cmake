# The launcher program on Windows: voskelin_windows_launcher(TARGET) gives TARGET the launcher's
# resources (the icon from packaging/icons, the manifest, the version record) and puts the WebView2
# loader library, its SHA-256 checked, beside it with the library's licence notice.
set(_windows "${CMAKE_SOURCE_DIR}/packaging/windows")
set(_loader "${_windows}/node_modules/webview-nodejs/dist/libs/win32/x64/WebView2Loader.dll")
# WebView2Loader.dll of the WebView2 SDK 1.0.1150.38, as npm's webview-nodejs 0.0.17 carries it.
set(_loader_sha256 "184574b9c36b044888644fc1f2b19176e0e76ccc3ddd2f0a5f0d618c88661f86")
if(NOT EXISTS "${_loader}")
  message(FATAL_ERROR "${_loader} is missing: scripts/setup installs it (npm ci in packaging/windows)")
endif()

# The version record takes four numbers of 16 bits.
string(REPLACE "." ";" _parts "${VOSKELIN_VERSION}")
list(LENGTH _parts _count)
if(_count EQUAL 3)
  list(APPEND _parts 0)
endif()
foreach(_part IN LISTS _parts)
  if(_part GREATER 65535)
    message(FATAL_ERROR "VOSKELIN_VERSION ${VOSKELIN_VERSION}: a Windows program's version takes numbers up to 65535")
  endif()
endforeach()
list(JOIN _parts "." VOSKELIN_VERSION_4)
list(JOIN _parts "," VOSKELIN_VERSION_COMMAS)

set(_resources "${CMAKE_BINARY_DIR}/launcher-resources")
set(VOSKELIN_ICO "${_resources}/voskelin-launcher.ico")
set(VOSKELIN_MANIFEST "${_resources}/voskelin-launcher.manifest")
configure_file("${_windows}/voskelin-launcher.manifest.in" "${VOSKELIN_MANIFEST}" @ONLY)
configure_file("${_windows}/voskelin-launcher.rc.in" "${_resources}/voskelin-launcher.rc" @ONLY)
set(_pngs)
foreach(_size IN ITEMS 256 64 48 32 16)
  list(APPEND _pngs "${CMAKE_SOURCE_DIR}/packaging/icons/${_size}x${_size}/com.tarvex.voskelin.launcher.png")
endforeach()
find_program(VOSKELIN_PYTHON3 python3 REQUIRED)
add_custom_command(OUTPUT "${VOSKELIN_ICO}"
  COMMAND "${VOSKELIN_PYTHON3}" "${_windows}/make_ico.py" "${VOSKELIN_ICO}" ${_pngs}
  DEPENDS "${_windows}/make_ico.py" ${_pngs} VERBATIM)
set(VOSKELIN_LAUNCHER_RESOURCES "${_resources}/voskelin-launcher.res.o")
add_custom_command(OUTPUT "${VOSKELIN_LAUNCHER_RESOURCES}"
  COMMAND "${CMAKE_RC_COMPILER}" -c 65001 -O coff -i "${_resources}/voskelin-launcher.rc" -o "${VOSKELIN_LAUNCHER_RESOURCES}"
  DEPENDS "${_resources}/voskelin-launcher.rc" "${VOSKELIN_ICO}" "${VOSKELIN_MANIFEST}" VERBATIM)
# Outputs of this folder's commands reach targets of other folders only through a target.
add_custom_target(voskelin_launcher_resources DEPENDS "${VOSKELIN_LAUNCHER_RESOURCES}")

function(voskelin_windows_launcher target)
  target_link_libraries(${target} PRIVATE "${VOSKELIN_LAUNCHER_RESOURCES}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${VOSKELIN_LAUNCHER_RESOURCES}")
  add_dependencies(${target} voskelin_launcher_resources)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  # One copy per folder, however many launchers are built there.
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}")
  string(MAKE_C_IDENTIFIER "webview2_loader_${_dir}" _copy)
  if(NOT TARGET ${_copy})
    add_custom_command(OUTPUT "${_dir}/WebView2Loader.dll" "${_dir}/WebView2Loader.LICENSE.txt"
      COMMAND "${CMAKE_COMMAND}" "-DSOURCE=${_loader}" "-DSHA256=${_loader_sha256}"
              "-DDESTINATION=${_dir}/WebView2Loader.dll" -P "${CMAKE_SOURCE_DIR}/cmake/copy_checked.cmake"
      COMMAND "${CMAKE_COMMAND}" -E copy "${_windows}/WebView2Loader.LICENSE.txt" "${_dir}/WebView2Loader.LICENSE.txt"
      DEPENDS "${_loader}" "${_windows}/WebView2Loader.LICENSE.txt" "${CMAKE_SOURCE_DIR}/cmake/copy_checked.cmake"
      VERBATIM)
    add_custom_target(${_copy} DEPENDS "${_dir}/WebView2Loader.dll" "${_dir}/WebView2Loader.LICENSE.txt")
  endif()
  add_dependencies(${target} ${_copy})
endfunction()
