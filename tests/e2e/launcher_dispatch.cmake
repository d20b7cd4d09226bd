# Command lines that must fail with one line on standard error naming the mode they reached,
# and nothing on standard output. The validation modes' passing runs have tests of their own.
set(cases
    "--version|extra|Error: "
    "--VERSION|Error: "
    "--launcher-dev-ui|Error: "
    "--validate-update-engine|--version|Error: "
    "--validate-content-release|launcher content release validation: "
    "--validate-content-release|x|--version|launcher content release validation: "
    "x|--validate-content-release|Error: ")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" words "${case}")
  list(POP_BACK words prefix)
  execute_process(COMMAND "${LAUNCHER}" ${words}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 1)
    message(FATAL_ERROR "[${words}] exited with ${rc}")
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
