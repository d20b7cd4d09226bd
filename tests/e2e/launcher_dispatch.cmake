# Command lines that print one line on standard error naming the mode they reached, and
# nothing on standard output: the content validation's failures (exit code 1), and the
# windowed run, which with no display to open prints "Error: " and the reason and still ends
# with exit code 0. The validation modes' passing runs have tests of their own.
set(cases
    "--version|extra|0|Error: "
    "--VERSION|0|Error: "
    "--launcher-dev-ui|0|Error: "
    "--validate-update-engine|--version|0|Error: "
    "--validate-content-release|1|launcher content release validation: "
    "--validate-content-release|x|--version|1|launcher content release validation: "
    "x|--validate-content-release|0|Error: ")
set(no_display ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
    XDG_RUNTIME_DIR=${RUNTIME_DIR})
file(MAKE_DIRECTORY "${RUNTIME_DIR}")
file(CHMOD "${RUNTIME_DIR}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" words "${case}")
  list(POP_BACK words prefix)
  list(POP_BACK words want_rc)
  execute_process(COMMAND ${no_display} "${LAUNCHER}" ${words}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL want_rc)
    message(FATAL_ERROR "[${words}] exited with ${rc}, wanted ${want_rc}: ${err}")
  endif()
  if(NOT out STREQUAL "")
    message(FATAL_ERROR "[${words}] printed [${out}]")
  endif()
  string(FIND "${err}" "${prefix}" at)
  string(REGEX MATCHALL "\n" lines "${err}")
  list(LENGTH lines count)
  if(NOT at EQUAL 0 OR NOT count EQUAL 1 OR NOT err MATCHES "\n$")
    message(FATAL_ERROR "[${words}] wrote [${err}], wanted one line starting [${prefix}]")
  endif()
endforeach()
