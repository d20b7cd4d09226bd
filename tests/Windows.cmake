# The tests of the Windows build, each under the label "windows"; CTest runs them under Wine
# through the toolchain's emulator (cmake/wine-run). The lists name the test files that hold
# for Windows; the others test POSIX behaviour (links, permission bits, signals, /proc).
set(support "${CMAKE_SOURCE_DIR}/tests/support")
add_library(sorn_test_support STATIC "${support}/temp_dir.cpp" "${support}/release_fixture.cpp"
                                     "${support}/selfupdate_fixture.cpp"
                                     "${support}/environment_win.cpp" "${support}/programs_win.cpp"
                                     "${support}/raw_http_server.cpp"
                                     "${support}/loopback_socket_win.cpp")
target_include_directories(sorn_test_support PUBLIC "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(sorn_test_support PUBLIC sorn_net sorn_release sorn_selfupdate GTest::gtest
                                               ws2_32)

# A child program that reports how it was started or holds a lock
# (tests/support/programs/child_win.cpp).
add_executable(sorn_test_child "${support}/programs/child_win.cpp")
target_include_directories(sorn_test_child PRIVATE "${CMAKE_SOURCE_DIR}/src")
target_link_libraries(sorn_test_child PRIVATE sorn_platform)
target_compile_definitions(sorn_test_support PRIVATE SORN_TEST_CHILD="$<TARGET_FILE:sorn_test_child>")
add_dependencies(sorn_test_support sorn_test_child)

# test_<name> from the named files of tests/<name>.
function(sorn_windows_tests name)
  cmake_parse_arguments(ARG "" "" "FILES;DEPS" ${ARGN})
  list(TRANSFORM ARG_FILES PREPEND "${CMAKE_SOURCE_DIR}/tests/${name}/")
  add_executable(test_${name} ${ARG_FILES})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} sorn_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS windows)
endfunction()

sorn_windows_tests(base DEPS sorn_base
  FILES crypto_test.cpp error_context_test.cpp json_test.cpp text_test.cpp ip_literal_test.cpp)
sorn_windows_tests(platform DEPS sorn_platform
  FILES files_win_test.cpp file_sharing_test.cpp file_sharing_win_test.cpp paths_win_test.cpp process_win_test.cpp
        thread_slot_test.cpp
        windows_path_test.cpp layering_test.cpp)
target_compile_definitions(test_platform PRIVATE SORN_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
sorn_windows_tests(selfupdate DEPS sorn_selfupdate FILES files_test.cpp records_test.cpp)
sorn_windows_tests(release DEPS sorn_release sorn_release_tool
  FILES manifest_test.cpp signature_test.cpp space_test.cpp fetch_test.cpp
        publish_launcher_test.cpp)
sorn_windows_tests(engine DEPS sorn_engine
  FILES commit_test.cpp metadata_test.cpp recovery_test.cpp staging_test.cpp)
sorn_windows_tests(shell DEPS sorn_shell
  FILES launch_message_test.cpp single_instance_win_test.cpp page_files_test.cpp)
sorn_windows_tests(app DEPS sorn_app FILES aspect_ratio_test.cpp aspect_ratio_win_test.cpp)
sorn_windows_tests(validation DEPS sorn_validation
  FILES connect_endpoint_test.cpp content_release_test.cpp fixtures_test.cpp
        update_engine_test.cpp)
sorn_windows_tests(game DEPS sorn_game
  FILES connect_endpoint_test.cpp settings_test.cpp launch_win_test.cpp)
# The updater with real processes: the stand-in launchers, the updater under test and their
# chain (tests/updater), and its kill sweep.
add_subdirectory(updater/programs)
sorn_windows_tests(updater DEPS sorn_updater_world FILES updater_test.cpp)
sorn_windows_tests(updater_crash DEPS sorn_updater_world FILES kill_sweep_test.cpp)
# The engine's kill sweeps and power-loss simulation, each child a new start of the test
# program (tests/engine_crash/crash_child_win.cpp).
sorn_windows_tests(engine_crash DEPS sorn_backend
  FILES crash_test.cpp kept_downloads_crash_test.cpp power_loss_test.cpp disk_model.cpp
        crash_child_win.cpp)
foreach(t test_platform test_game)
  target_compile_definitions(${t} PRIVATE SORN_TEST_CHILD="$<TARGET_FILE:sorn_test_child>")
  add_dependencies(${t} sorn_test_child)
endforeach()

# Every executable is one file: the C++ runtime and every library linked in, so its imports
# are the DLLs that every Windows has.
add_test(NAME windows.imports_are_system_dlls
         COMMAND "${CMAKE_SOURCE_DIR}/tests/windows/check-imports" "${CMAKE_OBJDUMP}"
                 $<TARGET_FILE:sorn_launcher> $<TARGET_FILE:sorn_updater> $<TARGET_FILE:sorn-release>)
# The real launcher under Wine, through the whole-program checks of the Linux build (tests/e2e):
# the command-line modes, the windowed run (no window in this build: "Error: " and the reason,
# exit status 0), the update engine against its fixtures, and a release published by the Linux
# sorn-release and served by nginx checked by --validate-content-release.
set(wine_launcher "${CMAKE_BINARY_DIR}/wine/Sorn-MMO.exe")
add_executable(sorn_test_with_temp "${support}/programs/with_temp_win.cpp")
file(GENERATE OUTPUT "${wine_launcher}"
     CONTENT "#!/bin/sh\nSORN_WINDOWS_WITH_TEMP='$<TARGET_FILE:sorn_test_with_temp>' exec '${CMAKE_SOURCE_DIR}/tests/windows/wine-program' '$<TARGET_FILE:sorn_launcher>' \"$@\"\n"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(e2e "${CMAKE_SOURCE_DIR}/tests/e2e")
add_test(NAME windows.launcher_version
         COMMAND ${CMAKE_COMMAND} -DLAUNCHER=${wine_launcher} -DVERSION=${SORN_BUILD_VERSION}
                 -P ${e2e}/launcher_version.cmake)
add_test(NAME windows.launcher_dispatch
         COMMAND ${CMAKE_COMMAND} -DLAUNCHER=${wine_launcher}
                 -DRUNTIME_DIR=${CMAKE_CURRENT_BINARY_DIR}/dispatch-runtime
                 -P ${e2e}/launcher_dispatch.cmake)
add_test(NAME windows.launcher_validate_update_engine
         COMMAND ${CMAKE_COMMAND} -DLAUNCHER=${wine_launcher} -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}
                 -P ${e2e}/launcher_validate_update_engine.cmake)
# The publisher's tool of the Linux build (scripts/test builds it first).
set(SORN_LINUX_RELEASE_TOOL "${CMAKE_SOURCE_DIR}/build/release/tools/release/sorn-release"
    CACHE FILEPATH "the Linux sorn-release that publishes the release the Windows launcher checks")
add_test(NAME windows.launcher_validate_content_release
         COMMAND ${e2e}/content_release_validation.sh ${wine_launcher} ${SORN_LINUX_RELEASE_TOOL})
set_tests_properties(windows.imports_are_system_dlls windows.launcher_version
                     windows.launcher_dispatch windows.launcher_validate_update_engine
                     windows.launcher_validate_content_release PROPERTIES LABELS windows)
