# Build settings: compiled into the programs through the generated header "config.h".
set(VOSKELIN_RELEASE_URL "https://releases.voskelin.example/updates" CACHE STRING
    "Release server base URL; empty means no release server (storefront mode)")
set(VOSKELIN_RELEASE_MIRRORS "" CACHE STRING
    "More release server base URLs, separated by ;, tried after VOSKELIN_RELEASE_URL in order")
set(VOSKELIN_RELEASE_KEY "59b0e5db366ac04dfb906f0cb88d2613f4836c32740087bf50f4508167c81418" CACHE STRING
    "Release server Ed25519 public key, 64 hexadecimal digits")
set(VOSKELIN_SITE_URL "https://voskelin.example/" CACHE STRING "Game web site base URL, ends with /")
set(VOSKELIN_STORE_PAGE "https://tarvex.itch.example/voskelin#download" CACHE STRING
    "Storefront download page, fragment #download")
set(VOSKELIN_STORE_API "https://itch.example" CACHE STRING "Storefront public API base URL")
set(VOSKELIN_STORE_NAME "itch.io" CACHE STRING "Storefront display name")
if(WIN32)
  set(_voskelin_host_platform "windows")
elseif(APPLE)
  set(_voskelin_host_platform "mac")
else()
  set(_voskelin_host_platform "linux")
endif()
set(VOSKELIN_PLATFORM "${_voskelin_host_platform}" CACHE STRING "The launcher's own platform text")
set(VOSKELIN_VERSION "0.1.2" CACHE STRING "The launcher's own version: 3 or 4 numbers joined by dots")
set(VOSKELIN_APP_ID "com.tarvex.voskelin.launcher" CACHE STRING
    "Application id: names the data folder and the window; another one for a launcher with another key")

if(NOT VOSKELIN_SITE_URL MATCHES "/$")
  message(FATAL_ERROR "VOSKELIN_SITE_URL must end with /")
endif()
if(NOT VOSKELIN_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+(\\.[0-9]+)?$")
  message(FATAL_ERROR "VOSKELIN_VERSION must be 3 or 4 numbers joined by dots")
endif()
# A mirror that the launcher would refuse makes every operation fail: refused here instead.
foreach(_voskelin_mirror IN LISTS VOSKELIN_RELEASE_MIRRORS)
  string(STRIP "${_voskelin_mirror}" _voskelin_mirror)
  if(NOT _voskelin_mirror STREQUAL "" AND NOT _voskelin_mirror MATCHES "^(https://|http://(127\\.0\\.0\\.1|\\[::1\\])[:/])")
    message(FATAL_ERROR "VOSKELIN_RELEASE_MIRRORS: ${_voskelin_mirror} is neither https nor http to 127.0.0.1 or [::1]")
  endif()
endforeach()
# The id is a folder's name in the user's data folder: dotted words, nothing that leads elsewhere.
if(NOT VOSKELIN_APP_ID MATCHES "^[A-Za-z][A-Za-z0-9_-]*(\\.[A-Za-z][A-Za-z0-9_-]*)+$")
  message(FATAL_ERROR "VOSKELIN_APP_ID must be words of letters, digits, _ and - joined by dots, such as com.example.launcher")
endif()
if(NOT VOSKELIN_RELEASE_KEY MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "VOSKELIN_RELEASE_KEY must be hexadecimal")
endif()

option(VOSKELIN_TEST_HOOKS "Compile in the window's test hooks (never in packages)" OFF)
if(VOSKELIN_TEST_HOOKS)
  set(VOSKELIN_TEST_HOOKS_ON true)
else()
  set(VOSKELIN_TEST_HOOKS_ON false)
endif()

set(VOSKELIN_CONFIG_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/src/base/config.h.in" "${VOSKELIN_CONFIG_DIR}/base/config.h" @ONLY)

# The page learns the settings it shows from a script generated here and embedded beside it.
string(REPLACE "\\" "\\\\" _voskelin_store_name_js "${VOSKELIN_STORE_NAME}")
string(REPLACE "\"" "\\\"" _voskelin_store_name_js "${_voskelin_store_name_js}")
string(REPLACE "\n" "\\n" _voskelin_store_name_js "${_voskelin_store_name_js}")
string(REPLACE "<" "\\u003c" _voskelin_store_name_js "${_voskelin_store_name_js}")
set(VOSKELIN_STORE_NAME_JS "\"${_voskelin_store_name_js}\"")
set(VOSKELIN_PAGE_DIR "${CMAKE_BINARY_DIR}/generated/ui")
configure_file("${CMAKE_SOURCE_DIR}/cmake/page_settings.js.in" "${VOSKELIN_PAGE_DIR}/settings.js" @ONLY)
