# "--version" alone prints exactly the build version and a line end, nothing else, exit 0.
execute_process(COMMAND "${LAUNCHER}" --version
                OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "--version exited with ${rc}: ${err}")
endif()
if(NOT out STREQUAL "${VERSION}\n")
  message(FATAL_ERROR "--version printed [${out}]")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "--version wrote to standard error: [${err}]")
endif()
