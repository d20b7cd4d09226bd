# Cross-building for 64-bit Windows with Debian's mingw-w64 (GCC, posix threads). The
# libraries come from scripts/windows-deps; the tests run under Wine (cmake/wine-run).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

if(NOT SORN_WINDOWS_DEPS)
  execute_process(
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows-deps" --prefix
    OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE missing)
  if(missing)
    message(FATAL_ERROR "the Windows libraries are not built: run scripts/setup windows (${prefix})")
  endif()
  set(SORN_WINDOWS_DEPS "${prefix}" CACHE PATH "the Windows libraries (scripts/windows-deps)")
endif()

set(CMAKE_FIND_ROOT_PATH "${SORN_WINDOWS_DEPS}" /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run")
