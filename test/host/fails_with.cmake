# cmake -DCOMMAND=PROGRAM;ARGUMENTS... -DEXPECT=REGEX -P fails_with.cmake:
# passes when the command fails and its output matches EXPECT.
execute_process(COMMAND ${COMMAND} RESULT_VARIABLE status OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
if(status EQUAL 0)
    message(FATAL_ERROR "exited 0 where it must fail:\n${output}")
endif()
if(NOT output MATCHES "${EXPECT}")
    message(FATAL_ERROR "failed (${status}) without '${EXPECT}':\n${output}")
endif()
