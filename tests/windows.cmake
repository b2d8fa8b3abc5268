# The test programs of the Windows build: each .exe runs under Wine (scripts/wine-run, in the
# prefix FOLDER/wine made on first use), found and run by ctest as on Linux.
set(CMAKE_CROSSCOMPILING_EMULATOR env "VOSKELIN_WINE_PREFIX=${CMAKE_BINARY_DIR}/wine"
    "${CMAKE_SOURCE_DIR}/scripts/wine-run")

# The support files that hold nothing of one system.
set(support_sources strict_json splitmix temp_dir signing memory_limit_win32)
list(TRANSFORM support_sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/support/")
list(TRANSFORM support_sources APPEND ".cpp")
add_library(vk_test_support STATIC ${support_sources})
target_include_directories(vk_test_support PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(vk_test_support PUBLIC vk_lib GTest::gtest GTest::gmock Threads::Threads)
target_compile_definitions(vk_test_support PUBLIC VK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

# windows_tests(NAME FILES... [LIBS libs...]): the program NAME from the given tests of the folders.
function(windows_tests name)
  cmake_parse_arguments(arg "" "" "LIBS" ${ARGN})
  list(TRANSFORM arg_UNPARSED_ARGUMENTS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE vk_test_support GTest::gtest_main ${arg_LIBS})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 600 LABELS windows FIXTURES_REQUIRED wine_server)
endfunction()

# One Wine server for the whole run, started before the tests: a server that a test's program
# started would hold that test's output open until the last program of the run ended.
foreach(_step IN ITEMS start stop)
  add_test(NAME wine_server_${_step} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --${_step})
  set_tests_properties(wine_server_${_step} PROPERTIES LABELS windows)
endforeach()
set_tests_properties(wine_server_start PROPERTIES FIXTURES_SETUP wine_server)
set_tests_properties(wine_server_stop PROPERTIES FIXTURES_CLEANUP wine_server)

windows_tests(base_tests base/values_test.cpp base/json_test.cpp base/pool_test.cpp
              base/progress_bar_test.cpp base/debug_quoted_test.cpp)
windows_tests(lib_tests lib/release_test.cpp lib/chunker_test.cpp lib/trust_test.cpp lib/patch_test.cpp)
windows_tests(self_update_tests self_update/manifest_test.cpp self_update/archive_test.cpp LIBS vk_self_update)

# The stand-in game as a Windows program, published as "voskelin.exe" by the end-to-end tests.
add_executable(voskelin_test_game support/game/test_game.cpp support/game/system_win32.cpp)
target_include_directories(voskelin_test_game PRIVATE "${CMAKE_SOURCE_DIR}")
target_link_libraries(voskelin_test_game PRIVATE nlohmann_json::nlohmann_json)

# The os layer's own Windows tests, with a child program that does what it is told and reports it.
add_executable(os_child os/windows/child.cpp)
target_link_libraries(os_child PRIVATE vk_os ws2_32)
windows_tests(os_tests os/windows/files_test.cpp os/windows/process_test.cpp os/windows/stop_test.cpp)
target_compile_definitions(os_tests PRIVATE VK_OS_CHILD="$<TARGET_FILE:os_child>" VK_OS_CHILD_W=L"$<TARGET_FILE:os_child>")
add_dependencies(os_tests os_child)

# voskelin-ctl over a data folder and release server of the test's choosing (tests/wine).
add_executable(voskelin-test-ctl programs/test_ctl.cpp)
target_link_libraries(voskelin-test-ctl PRIVATE vk_main)

# The launcher as tests/CMakeLists.txt builds it for Linux (the tests' key, two versions), each a
# Windows launcher with its resources and the WebView2 loader beside it; and what answers the
# message boxes of a program it starts (tests/wine).
set(_test_key "f2f7f0496e30d20af1d5297927816bfa559158bde867971d85b0c92da3fe24a9")
foreach(_launcher IN ITEMS "voskelin-test-launcher=0.1.2" "voskelin-test-launcher-next=0.2.0")
  string(REPLACE "=" ";" _launcher "${_launcher}")
  list(GET _launcher 0 _name)
  list(GET _launcher 1 _version)
  add_executable(${_name} programs/test_launcher.cpp)
  target_link_libraries(${_name} PRIVATE vk_main)
  target_compile_definitions(${_name} PRIVATE VK_LAUNCHER_KEY="${_test_key}" VK_LAUNCHER_VERSION="${_version}")
  voskelin_windows_launcher(${_name})
  # Without debugging sections, as a published launcher is: with them it passes the 64 MiB that
  # a launcher update may hold.
  target_link_options(${_name} PRIVATE -s)
endforeach()
add_executable(voskelin-test-message-boxes wine/windows/message_boxes.cpp)
target_link_libraries(voskelin-test-message-boxes PRIVATE user32)
target_link_options(voskelin-test-message-boxes PRIVATE -municode)
add_executable(voskelin-test-trust wine/windows/trust.cpp)
target_link_libraries(voskelin-test-trust PRIVATE crypt32)
target_link_options(voskelin-test-trust PRIVATE -municode)

# The launcher's resources, read back with the system's API.
windows_tests(launcher_tests main/windows/resources_test.cpp LIBS version)
target_compile_definitions(launcher_tests PRIVATE VK_LAUNCHER_EXE=L"$<TARGET_FILE:voskelin-launcher>"
                           VK_VERSION="${VOSKELIN_VERSION}")
add_dependencies(launcher_tests voskelin-launcher)
