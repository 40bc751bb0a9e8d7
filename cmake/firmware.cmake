# What a firmware image is: code generation for the Cortex-M4F, the C library,
# and firmware_image(), which links a program with the chip's start-up.

include(${CMAKE_CURRENT_LIST_DIR}/precision.cmake)

set(cortex_m4f -mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard)

# Optimisation comes from the build type: a release image for size, a debug
# image whose every value a debugger can read. Both carry debug information,
# which stays out of the flash.
set(CMAKE_CXX_FLAGS_MINSIZEREL "-Os -g")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -g")
set(CMAKE_CXX_FLAGS_DEBUG "-Og -g3")
if(NOT CMAKE_BUILD_TYPE)
    set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type: MinSizeRel (release) or Debug" FORCE)
endif()

# The C library: picolibc. newlib-nano, the toolchain's default small C
# library, builds the same program for comparison only (make bench).
set(FIRMWARE_C_LIBRARY picolibc CACHE STRING "C library of the image: picolibc or newlib-nano")
set_property(CACHE FIRMWARE_C_LIBRARY PROPERTY STRINGS picolibc newlib-nano)

if(FIRMWARE_C_LIBRARY STREQUAL "picolibc")
    # Compiled with the C++ specs (the same include directories and TLS model
    # as the C ones); linked with the C specs, whose start files are
    # picolibc's crt0 alone. picolibcpp.specs would add GCC's crtbegin and
    # crtend, whose frame registration and destructor list serve exceptions
    # and exit paths that this firmware does not have.
    set(c_library_specs --specs=picolibcpp.specs)
    set(c_library_link --specs=picolibc.specs)
    # picolibc's streams are the application's to define (src/console).
    set(c_library_glue console_streams)
elseif(FIRMWARE_C_LIBRARY STREQUAL "newlib-nano")
    set(c_library_specs --specs=nano.specs)
    set(c_library_link ${c_library_specs} -nostartfiles --specs=nosys.specs -u _printf_float)
    # Its run-time entry and system calls (bench/).
    set(c_library_glue newlib_runtime)
else()
    message(FATAL_ERROR "FIRMWARE_C_LIBRARY is picolibc or newlib-nano, not ${FIRMWARE_C_LIBRARY}")
endif()

# The C library's include directories, as the compiler with its specs finds
# them, written out in the compile database too: clang-based tools (clangd,
# clang-tidy) do not read GCC's specs files.
execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${cortex_m4f} ${c_library_specs} -xc++ -E -v /dev/null -o /dev/null
    ERROR_VARIABLE compiler_search OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCH "#include <...> search starts here:\n(.*)\nEnd of search list" _ "${compiler_search}")
string(REGEX REPLACE "\n" ";" c_library_includes "${CMAKE_MATCH_1}")
list(TRANSFORM c_library_includes STRIP)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${c_library_includes})

# The benchmark's builds (make bench). FIRMWARE_BENCH adds the sweep of
# network sizes (bench/) and has GCC write each object's call graph with the
# stack usage of every function (.ci beside the object), for the static stack
# bound; a build of its own, since clang's tools do not know the flag.
option(FIRMWARE_BENCH "Build the benchmark's sweep of network sizes and call graphs" OFF)

# Code generation and the C library, for every object of an image.
add_library(firmware_codegen INTERFACE)
target_compile_options(firmware_codegen INTERFACE
    ${cortex_m4f} ${c_library_specs}
    -ffunction-sections -fdata-sections
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    # Which functions use how much stack, for the benchmark's static bound.
    -fstack-usage
    $<$<BOOL:${FIRMWARE_BENCH}>:-fcallgraph-info=su>)
target_link_options(firmware_codegen INTERFACE
    ${cortex_m4f} ${c_library_link} -Wl,--gc-sections)
target_link_libraries(project_flags INTERFACE firmware_codegen)

# Images that only the tests use; make test builds them, make firmware does not.
add_custom_target(test_images)

# firmware_image(NAME SOURCES... [TEST] [PRECISION double|float|int8]): an ELF
# with a map file, plus .bin and .hex. TEST leaves it out of the default build,
# for the tests only. PRECISION picks the program's arithmetic (precision.h):
# double when left out, as every image defines exactly one precision.
function(firmware_image name)
    cmake_parse_arguments(PARSE_ARGV 1 image "TEST" "PRECISION" "")
    # PRECISION ${...} of a misspelt variable is empty: no default for that.
    if("PRECISION" IN_LIST image_KEYWORDS_MISSING_VALUES)
        message(FATAL_ERROR "firmware_image(${name}): PRECISION without a value")
    endif()
    if(NOT DEFINED image_PRECISION)
        set(image_PRECISION double)
    endif()
    precision_definition(definition "firmware_image(${name})" ${image_PRECISION})
    add_executable(${name} ${image_UNPARSED_ARGUMENTS})
    target_compile_definitions(${name} PRIVATE ${definition})
    if(image_TEST)
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
        add_dependencies(test_images ${name})
    endif()
    # The glue between the console and the C library, a target of the
    # directory that owns its source, named by the C library chosen above.
    target_link_libraries(${name} PRIVATE kernels console stm32f411_chip ${c_library_glue})
    target_link_options(${name} PRIVATE -Wl,-Map=$<TARGET_FILE_DIR:${name}>/${name}.map)
    get_target_property(linker_script stm32f411_chip LINKER_SCRIPT)
    set_target_properties(${name} PROPERTIES
        LINK_DEPENDS ${linker_script}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:${name}> $<TARGET_FILE_DIR:${name}>/${name}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:${name}> $<TARGET_FILE_DIR:${name}>/${name}.hex
        VERBATIM)
endfunction()
