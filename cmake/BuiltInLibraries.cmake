# Libraries compiled into every program instead of linked from the system: the launcher and its
# updater run on players' machines, where these libraries are of other versions or missing
# (Ubuntu 22.04 has no libsimdjson.so.14, libfmt.so.9 or libcpp-httplib.so.0.11). fmt is used
# header-only; simdjson and cpp-httplib come from Debian's source packages of the versions Debian
# ships (scripts/debian-source), so the code is the one Debian's own packages build.

find_package(fmt REQUIRED)
set(SORN_FMT_LIB fmt::fmt-header-only)

# The folder of Debian's source of `package` in `var`, fetched once per build tree.
function(sorn_debian_source var package)
  if(EXISTS "${${var}}")
    return()
  endif()
  execute_process(
    COMMAND "${CMAKE_SOURCE_DIR}/scripts/debian-source" "${package}"
    OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT IS_DIRECTORY "${dir}")
    message(FATAL_ERROR "Debian's source of ${package} could not be fetched (scripts/setup adds "
                        "Debian's source entries; see scripts/debian-source)")
  endif()
  set(${var} "${dir}" CACHE PATH "Debian's source package ${package}" FORCE)
endfunction()

set(bundled "${CMAKE_BINARY_DIR}/built-in")

# simdjson's one-file form, with the threads that Debian's library is built with. Optimised in
# every build type: the debug builds parse large manifests too.
sorn_debian_source(SORN_SIMDJSON_SOURCE simdjson)
configure_file("${SORN_SIMDJSON_SOURCE}/singleheader/simdjson.h" "${bundled}/simdjson/simdjson.h" COPYONLY)
configure_file("${SORN_SIMDJSON_SOURCE}/singleheader/simdjson.cpp" "${bundled}/simdjson/simdjson.cpp" COPYONLY)
add_library(sorn_simdjson STATIC "${bundled}/simdjson/simdjson.cpp")
target_include_directories(sorn_simdjson SYSTEM PUBLIC "${bundled}/simdjson")
target_compile_definitions(sorn_simdjson PUBLIC SIMDJSON_THREADS_ENABLED=1)
target_compile_options(sorn_simdjson PRIVATE -O2)
target_link_libraries(sorn_simdjson PUBLIC Threads::Threads)
set(SORN_SIMDJSON_LIB sorn_simdjson)

# cpp-httplib's single header (the installed httplib.h is the declarations of Debian's compiled
# library), without TLS, zlib or brotli: the servers in the programs speak plain HTTP.
sorn_debian_source(SORN_HTTPLIB_SOURCE cpp-httplib)
configure_file("${SORN_HTTPLIB_SOURCE}/httplib.h" "${bundled}/httplib/httplib.h" COPYONLY)
add_library(sorn_httplib INTERFACE)
target_include_directories(sorn_httplib SYSTEM INTERFACE "${bundled}/httplib")
target_link_libraries(sorn_httplib INTERFACE Threads::Threads)
set(SORN_HTTPLIB_LIB sorn_httplib)
