# Platform code is picked by file suffix: *_win.cpp on Windows; *_posix.cpp and the GTK
# shell's *_gtk.cpp elsewhere.
if(WIN32)
  set(SORN_OTHER_PLATFORM_FILES "_(posix|gtk)(_test)?\\.cpp$")
else()
  set(SORN_OTHER_PLATFORM_FILES "_win(_test)?\\.cpp$")
endif()

# One static library per subsystem folder: src/<name>/*.cpp, less the other platform's files.
function(sorn_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${name}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "${SORN_OTHER_PLATFORM_FILES}")
  if(NOT sources)
    set(sources "${CMAKE_BINARY_DIR}/empty_${name}.cpp")
    file(WRITE "${sources}" "")
  endif()
  add_library(sorn_${name} STATIC ${sources})
  target_include_directories(sorn_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(sorn_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Embeds a file as a byte array: `std::span<const unsigned char> <symbol>()` in the generated
# header "<symbol>.h", compiled into target. DIR places the generated files elsewhere than the
# shared "embedded" folder (for a second copy of the same symbol).
function(sorn_embed target symbol file)
  cmake_parse_arguments(ARG "" "DIR" "" ${ARGN})
  set(out_dir "${CMAKE_BINARY_DIR}/embedded")
  if(ARG_DIR)
    set(out_dir "${ARG_DIR}")
  endif()
  add_custom_command(
    OUTPUT "${out_dir}/${symbol}.cpp" "${out_dir}/${symbol}.h"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT_DIR=${out_dir} -DSYMBOL=${symbol}
            -P "${CMAKE_SOURCE_DIR}/cmake/Embed.cmake"
    DEPENDS "${file}" "${CMAKE_SOURCE_DIR}/cmake/Embed.cmake"
    VERBATIM)
  target_sources(${target} PRIVATE "${out_dir}/${symbol}.cpp")
  target_include_directories(${target} PUBLIC "${out_dir}")
endfunction()

# One GoogleTest executable per test folder: tests/<name>/*.cpp, labelled with the folder's name
# or with LABEL (one word: gtest_discover_tests would split a list).
function(sorn_test_module name)
  cmake_parse_arguments(ARG "" "LABEL" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "${SORN_OTHER_PLATFORM_FILES}")
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL "${name}")
  endif()
  add_executable(test_${name} ${sources})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} sorn_test_support GTest::gtest_main GTest::gmock)
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABEL}")
endfunction()

# A launcher and its updater built for another release server: both embed `config` instead of
# the shipped launcher-build.json (their own launcher_build_json() is linked before the
# libraries, so the archive member holding the shipped one is never pulled in), and the
# launcher allows WebDriver automation when started with "--automation". Makes the targets
# <prefix>_launcher and <prefix>_updater, written to `out_dir` under the product's file names.
# A changed `config` costs one small compile and two links.
function(sorn_launcher_variant prefix config out_dir)
  add_library(${prefix}_config OBJECT)
  sorn_embed(${prefix}_config launcher_build_json "${config}" DIR "${out_dir}/embedded")

  get_target_property(launcher_libs sorn_launcher LINK_LIBRARIES)
  add_executable(${prefix}_launcher "${CMAKE_SOURCE_DIR}/src/main.cpp")
  target_compile_definitions(${prefix}_launcher PRIVATE SORN_WINDOW_AUTOMATION)
  target_link_libraries(${prefix}_launcher PRIVATE ${prefix}_config ${launcher_libs})
  set_target_properties(${prefix}_launcher PROPERTIES
    OUTPUT_NAME "Sorn-MMO.exe" RUNTIME_OUTPUT_DIRECTORY "${out_dir}")

  get_target_property(updater_sources sorn_updater SOURCES)
  get_target_property(updater_dir sorn_updater SOURCE_DIR)
  list(TRANSFORM updater_sources PREPEND "${updater_dir}/")
  get_target_property(updater_libs sorn_updater LINK_LIBRARIES)
  add_executable(${prefix}_updater ${updater_sources})
  target_link_libraries(${prefix}_updater PRIVATE ${prefix}_config ${updater_libs})
  set_target_properties(${prefix}_updater PROPERTIES
    OUTPUT_NAME "LauncherUpdater.exe" RUNTIME_OUTPUT_DIRECTORY "${out_dir}")
endfunction()
