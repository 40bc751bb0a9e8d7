# python_test(NAME ENVIRONMENT SETTING... TIMEOUT SECONDS [EACH_CLASS]): the
# test module NAME.py of the current source folder as a ctest test, run by
# the tests' runner (unittest, recording what the test and the tools it
# starts read, under the test's name, for make test's stamps). EACH_CLASS
# makes each of its test classes a test of its own (NAME.CLASS), read from
# its source at configure time (firmware_tools/test_classes.py), so that a
# slow module's classes run at once on as many cores; the runner refuses a
# module whose classes unittest finds otherwise. A module whose source does
# not parse runs whole, and fails with its error.
function(python_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "EACH_CLASS" "TIMEOUT" "ENVIRONMENT")
    set(runner ${Python3_EXECUTABLE} -m firmware_tools.unittest_run)
    set(classes "")
    if(arg_EACH_CLASS)
        set(module ${CMAKE_CURRENT_SOURCE_DIR}/${name}.py)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${module})
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${PROJECT_SOURCE_DIR}/tools
                PYTHONDONTWRITEBYTECODE=1
                ${Python3_EXECUTABLE} -m firmware_tools.test_classes ${module}
            OUTPUT_VARIABLE classes OUTPUT_STRIP_TRAILING_WHITESPACE
            COMMAND_ERROR_IS_FATAL ANY)
    endif()
    if(classes STREQUAL "")
        add_test(NAME ${name} COMMAND ${runner} -v ${name}
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        set_tests_properties(${name} PROPERTIES
            ENVIRONMENT "${arg_ENVIRONMENT};FIRMWARE_TOOLS_TEST=${name}" TIMEOUT ${arg_TIMEOUT})
        return()
    endif()
    string(REPLACE ";" "," listed "${classes}")
    foreach(class IN LISTS classes)
        add_test(NAME ${name}.${class}
            COMMAND ${runner} --classes ${name}=${listed} -v ${name}.${class}
            WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
        set_tests_properties(${name}.${class} PROPERTIES
            ENVIRONMENT "${arg_ENVIRONMENT};FIRMWARE_TOOLS_TEST=${name}.${class}"
            TIMEOUT ${arg_TIMEOUT})
    endforeach()
endfunction()
