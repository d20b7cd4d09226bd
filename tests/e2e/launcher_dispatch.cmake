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
# A private runtime folder with a short path: the single-instance socket's path must fit in
# 108 bytes, which a deep build folder would not leave room for.
execute_process(COMMAND mktemp -d /tmp/sorn-dispatch-XXXXXX OUTPUT_VARIABLE runtime_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(no_display ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
    XDG_RUNTIME_DIR=${runtime_dir})
set(failure "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" words "${case}")
  list(POP_BACK words prefix)
  list(POP_BACK words want_rc)
  execute_process(COMMAND ${no_display} "${LAUNCHER}" ${words}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  string(FIND "${err}" "${prefix}" at)
  string(REGEX MATCHALL "\n" lines "${err}")
  list(LENGTH lines count)
  if(NOT rc EQUAL want_rc)
    set(failure "[${words}] exited with ${rc}, wanted ${want_rc}: ${err}")
  elseif(NOT out STREQUAL "")
    set(failure "[${words}] printed [${out}]")
  elseif(NOT at EQUAL 0 OR NOT count EQUAL 1 OR NOT err MATCHES "\n$")
    set(failure "[${words}] wrote [${err}], wanted one line starting [${prefix}]")
  endif()
  if(failure)
    break()
  endif()
endforeach()
file(REMOVE_RECURSE "${runtime_dir}")
if(failure)
  message(FATAL_ERROR "${failure}")
endif()
