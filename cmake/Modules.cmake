# One static library per subsystem folder: src/<name>/*.cpp, with *_win.cpp left to the
# Windows build and *_posix.cpp used here.
function(sorn_module name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${name}/*.cpp")
  list(FILTER sources EXCLUDE REGEX "_win\\.cpp$")
  if(NOT sources)
    set(sources "${CMAKE_BINARY_DIR}/empty_${name}.cpp")
    file(WRITE "${sources}" "")
  endif()
  add_library(sorn_${name} STATIC ${sources})
  target_include_directories(sorn_${name} PUBLIC "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(sorn_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Embeds a file as a byte array: `std::span<const unsigned char> <symbol>()` in the generated
# header "<symbol>.h", compiled into target.
function(sorn_embed target symbol file)
  set(out_dir "${CMAKE_BINARY_DIR}/embedded")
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
