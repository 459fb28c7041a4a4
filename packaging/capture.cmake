# Writes what a program prints on standard output to a file; used at build time to make the
# manual page and the shell completions from the server binary itself.
#   cmake -DPROGRAM=<binary> -DARGS=<arg;...> -DOUTPUT=<file> -P capture.cmake
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_FILE ${OUTPUT}.tmp RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE ${OUTPUT}.tmp)
  message(FATAL_ERROR "${PROGRAM} ${ARGS} failed: ${status}")
endif()
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
