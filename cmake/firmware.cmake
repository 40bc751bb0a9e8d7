# What a firmware image is: code generation for the Cortex-M4F, the C
# libraries, firmware_image(), which links a program with the chip's
# start-up, firmware_program(), one image of a program per precision,
# network_program(), a program generated from a network description, and the
# manifest of every image the build makes.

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

# The precisions every program builds in (precision.cmake), each picked by
# its own compile definition, NN_PRECISION_<NAME> (precision.h); double is the
# shipped one.
set(FIRMWARE_PRECISIONS ${program_precisions})

# The C libraries: picolibc, the firmware's, and newlib-nano, the
# toolchain's default small C library, for the bench's comparison only. Each
# has its compile and link options and the suffix of its copies of the
# firmware's libraries and images (firmware_c_library_copies()).
#
# picolibc is compiled with the C++ specs (the same include directories and
# TLS model as the C ones) and linked with the C specs, whose start files are
# picolibc's crt0 alone: picolibcpp.specs would add GCC's crtbegin and
# crtend, whose frame registration and destructor list serve exceptions and
# exit paths that this firmware does not have. newlib-nano brings its own
# run-time entry (src/runtime/newlib_runtime.cpp).
#
# newlib-nano is a package of its own (libnewlib-arm-none-eabi), which the
# goals that build its images install: the build takes it where its specs
# are found, and is configured without it elsewhere (make run, make
# firmware). The specs' path is cached; a missing one is searched for again
# at every configure, so installing the package and configuring again
# brings the comparison in.
set(FIRMWARE_C_LIBRARIES picolibc)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=nano.specs
    OUTPUT_VARIABLE nano_specs OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE printed)
if(printed EQUAL 0 AND IS_ABSOLUTE "${nano_specs}" AND EXISTS "${nano_specs}")
    set(FIRMWARE_NEWLIB_NANO_SPECS "${nano_specs}" CACHE FILEPATH
        "newlib-nano's specs file, where the toolchain has it" FORCE)
    list(APPEND FIRMWARE_C_LIBRARIES newlib-nano)
else()
    set(FIRMWARE_NEWLIB_NANO_SPECS FIRMWARE_NEWLIB_NANO_SPECS-NOTFOUND CACHE FILEPATH
        "newlib-nano's specs file, where the toolchain has it" FORCE)
endif()
set(c_library_picolibc_compile --specs=picolibcpp.specs)
set(c_library_picolibc_link --specs=picolibc.specs)
set(c_library_picolibc_suffix "")
set(c_library_newlib-nano_compile --specs=nano.specs)
set(c_library_newlib-nano_link --specs=nano.specs -nostartfiles --specs=nosys.specs
    -Wl,-u,_printf_float)
set(c_library_newlib-nano_suffix _newlib)

# The C library of a target: its FIRMWARE_C_LIBRARY property, picolibc
# when it has none.
set(target_c_library
    "$<IF:$<BOOL:$<TARGET_PROPERTY:FIRMWARE_C_LIBRARY>>,$<TARGET_PROPERTY:FIRMWARE_C_LIBRARY>,picolibc>")

# Code generation for every object of an image, and the options of the C
# library of the target it is compiled for. The C library's include
# directories, as the compiler with its specs finds them, are written out
# too, so that they reach the compile database: clang-based tools (clangd,
# clang-tidy) do not read GCC's specs files.
add_library(firmware_codegen INTERFACE)
target_compile_options(firmware_codegen INTERFACE
    ${cortex_m4f}
    -ffunction-sections -fdata-sections
    -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
    # Which functions use how much stack, and each object's call graph with
    # the stack usage of every function (a .ci file beside the object), for
    # the benchmark's static bound of the shipped image.
    -fstack-usage -fcallgraph-info=su)
target_link_options(firmware_codegen INTERFACE ${cortex_m4f} -Wl,--gc-sections)
foreach(c_library IN LISTS FIRMWARE_C_LIBRARIES)
    set(compile ${c_library_${c_library}_compile})
    execute_process(
        COMMAND ${CMAKE_CXX_COMPILER} ${cortex_m4f} ${compile} -xc++ -E -v /dev/null -o /dev/null
        ERROR_VARIABLE compiler_search OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCH "#include <...> search starts here:\n(.*)\nEnd of search list" _
        "${compiler_search}")
    string(REGEX REPLACE "\n" ";" includes "${CMAKE_MATCH_1}")
    list(TRANSFORM includes STRIP)
    # As options, not include directories: CMake leaves out of the command
    # line the directories the compiler searches anyway, which clang does not.
    list(TRANSFORM includes PREPEND -isystem)
    set(this "$<STREQUAL:${target_c_library},${c_library}>")
    target_compile_options(firmware_codegen INTERFACE "$<${this}:${compile};${includes}>")
    target_link_options(firmware_codegen INTERFACE "$<${this}:${c_library_${c_library}_link}>")
endforeach()
target_link_libraries(project_flags INTERFACE firmware_codegen)

# firmware_c_library_copies(C_LIBRARY TARGETS...): each of the firmware's
# libraries compiled once more for another C library, as TARGET plus the C
# library's suffix: the same sources, include directories, definitions,
# options and links, the links among TARGETS to each other's copies.
function(firmware_c_library_copies c_library)
    set(suffix ${c_library_${c_library}_suffix})
    foreach(original IN LISTS ARGN)
        set(copy ${original}${suffix})
        get_target_property(type ${original} TYPE)
        get_target_property(folder ${original} SOURCE_DIR)
        get_target_property(sources ${original} SOURCES)
        list(TRANSFORM sources PREPEND ${folder}/ REGEX "^[^/]")
        string(REPLACE "_LIBRARY" "" kind ${type})
        add_library(${copy} ${kind} ${sources})
        foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES
                COMPILE_DEFINITIONS INTERFACE_COMPILE_DEFINITIONS COMPILE_OPTIONS
                INTERFACE_COMPILE_OPTIONS LINK_OPTIONS INTERFACE_LINK_OPTIONS
                LINK_DIRECTORIES INTERFACE_LINK_DIRECTORIES INTERPROCEDURAL_OPTIMIZATION
                LINKER_SCRIPT)
            get_target_property(value ${original} ${property})
            if(value)
                set_target_properties(${copy} PROPERTIES ${property} "${value}")
            endif()
        endforeach()
        foreach(property LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
            get_target_property(links ${original} ${property})
            if(NOT links)
                continue()
            endif()
            set(copied "")
            foreach(link IN LISTS links)
                if(link IN_LIST ARGN)
                    set(link ${link}${suffix})
                endif()
                list(APPEND copied ${link})
            endforeach()
            set_property(TARGET ${copy} PROPERTY ${property} ${copied})
        endforeach()
        set_target_properties(${copy} PROPERTIES FIRMWARE_C_LIBRARY ${c_library})
    endforeach()
endfunction()

# What each group of images is for, and the target that builds it: the
# shipped program in every precision by default, the tests' images, the
# bench's sweep and comparison, the fit's networks at the edge of RAM, and
# the users' trained networks (make run MODEL=), each built when asked for.
set(FIRMWARE_GROUPS default test bench fit models)
add_custom_target(test_images)
add_custom_target(bench_images)
add_custom_target(fit_images)
add_custom_target(models_images)

# The generated headers that the compile database's commands include (the
# tests' trained networks', and the int8 scheme of the tree's own programs),
# which the build writes only when it builds their images: make lint builds
# this first, so that clang-tidy, and clangd after it, find every header an
# entry names.
add_custom_target(generated_headers)

# json_string(OUT TEXT): TEXT as a JSON string, quoted and escaped.
function(json_string out text)
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(REPLACE "\n" "\\n" text "${text}")
    string(REPLACE "\t" "\\t" text "${text}")
    string(REPLACE "\r" "\\r" text "${text}")
    set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

# json_or_null(OUT TEXT): a JSON string of TEXT, or null when it is empty.
function(json_or_null out text)
    if(text STREQUAL "")
        set(${out} null PARENT_SCOPE)
    else()
        json_string(quoted "${text}")
        set(${out} "${quoted}" PARENT_SCOPE)
    endif()
endfunction()

# manifest_entry(TARGET PROGRAM ... ELF ... [MAP ...] [BIN ...] [HEX ...] [SOURCE ...]
# [DESCRIPTION ...] PRECISION ... C_LIBRARY ... GROUP ...): an image of the
# manifest, built by TARGET. The shipped program's images in a release
# build name their twin in the debug build (FIRMWARE_DEBUG_DIR); in a debug
# build, each is its own.
function(manifest_entry target)
    cmake_parse_arguments(PARSE_ARGV 1 entry ""
        "PROGRAM;ELF;MAP;BIN;HEX;SOURCE;DESCRIPTION;PRECISION;C_LIBRARY;GROUP" "")
    set(debug "")
    if(entry_PROGRAM STREQUAL "shipped" AND entry_C_LIBRARY STREQUAL "picolibc")
        if(CMAKE_BUILD_TYPE STREQUAL "Debug")
            set(debug ${entry_ELF})
        elseif(FIRMWARE_DEBUG_DIR)
            cmake_path(GET entry_ELF FILENAME file)
            set(debug ${FIRMWARE_DEBUG_DIR}/${file})
        endif()
    endif()
    set(fields "")
    foreach(field program precision c_library target elf map bin hex debug source description
            group)
        string(TOUPPER ${field} key)
        if(field STREQUAL "target")
            set(value ${target})
        elseif(field STREQUAL "debug")
            set(value "${debug}")
        else()
            set(value "${entry_${key}}")
        endif()
        json_or_null(value "${value}")
        list(APPEND fields "\"${field}\": ${value}")
    endforeach()
    list(JOIN fields ", " fields)
    get_property(count GLOBAL PROPERTY firmware_manifest_count)
    if(NOT count)
        set(count 0)
    endif()
    set_property(GLOBAL PROPERTY firmware_manifest_entry_${count} "  {${fields}}")
    math(EXPR count "${count} + 1")
    set_property(GLOBAL PROPERTY firmware_manifest_count ${count})
endfunction()

# firmware_manifest(): writes manifest.json into the build folder, every
# image of the build in the order they were defined. The paths are known at
# configure time (every image lies in the build folder); file(CONFIGURE)
# writes the text as it is, and only when it changed.
function(firmware_manifest)
    get_property(count GLOBAL PROPERTY firmware_manifest_count)
    set(entries "")
    if(count)
        math(EXPR last "${count} - 1")
        foreach(i RANGE ${last})
            get_property(entry GLOBAL PROPERTY firmware_manifest_entry_${i})
            string(APPEND entries "${entry}")
            if(i LESS last)
                string(APPEND entries ",\n")
            endif()
        endforeach()
    endif()
    json_string(build_dir "${CMAKE_BINARY_DIR}")
    set(manifest_text "{\"build\": ${build_dir}, \"build_type\": \"${CMAKE_BUILD_TYPE}\",\n"
        " \"images\": [\n${entries}\n]}\n")
    string(JOIN "" manifest_text ${manifest_text})
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/manifest.json CONTENT "@manifest_text@" @ONLY)
endfunction()

# image_name(OUT BASE PRECISION C_LIBRARY): the one naming of images and
# their targets: BASE for double on picolibc, then _PRECISION for another
# precision and the C library's suffix for another C library
# (firmware_float, firmware_newlib).
function(image_name out base precision c_library)
    set(name ${base})
    if(NOT precision STREQUAL "double")
        string(APPEND name _${precision})
    endif()
    string(APPEND name "${c_library_${c_library}_suffix}")
    set(${out} ${name} PARENT_SCOPE)
endfunction()

# firmware_image(NAME SOURCES... [PRECISION double|float|int8]
# [C_LIBRARY picolibc|newlib-nano] [GROUP default|test|bench|fit]
# [PROGRAM NAME] [DESCRIPTION FILE] [SOURCE FILE]): an ELF with a map file,
# plus .bin and .hex, in the build folder, and its entry in the manifest as
# PROGRAM (NAME by default). PRECISION (double by default) picks the
# program's arithmetic, C_LIBRARY (picolibc by default) the C library. An
# image out of the default group is left out of the default build, and
# built by its group's target (test_images, ...). DESCRIPTION and SOURCE
# are what a generated program came from, for the manifest.
function(firmware_image name)
    cmake_parse_arguments(PARSE_ARGV 1 image ""
        "PRECISION;C_LIBRARY;GROUP;PROGRAM;DESCRIPTION;SOURCE" "")
    # PRECISION ${...} of a misspelt variable is empty: no default for that.
    foreach(keyword IN LISTS image_KEYWORDS_MISSING_VALUES)
        message(FATAL_ERROR "firmware_image(${name}): ${keyword} without a value")
    endforeach()
    set(precision ${image_PRECISION})
    if(NOT DEFINED image_PRECISION)
        set(precision double)
    endif()
    precision_definition(definition "firmware_image(${name})" ${precision})
    set(c_library picolibc)
    if(DEFINED image_C_LIBRARY)
        set(c_library ${image_C_LIBRARY})
    endif()
    if(NOT c_library IN_LIST FIRMWARE_C_LIBRARIES)
        list(JOIN FIRMWARE_C_LIBRARIES ", " names)
        message(FATAL_ERROR "firmware_image(${name}): C_LIBRARY is one of ${names}, "
            "not ${c_library}")
    endif()
    set(group default)
    if(DEFINED image_GROUP)
        set(group ${image_GROUP})
    endif()
    if(NOT group IN_LIST FIRMWARE_GROUPS)
        list(JOIN FIRMWARE_GROUPS ", " names)
        message(FATAL_ERROR "firmware_image(${name}): GROUP is one of ${names}, not ${group}")
    endif()
    set(program ${name})
    if(DEFINED image_PROGRAM)
        set(program ${image_PROGRAM})
    endif()

    add_executable(${name} ${image_UNPARSED_ARGUMENTS})
    target_compile_definitions(${name} PRIVATE ${definition})
    if(NOT group STREQUAL "default")
        set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
        add_dependencies(${group}_images ${name})
    endif()
    # The chip, the kernels, the console and the glue between the console
    # and the C library, each compiled for the image's C library.
    set(suffix ${c_library_${c_library}_suffix})
    target_link_libraries(${name} PRIVATE kernels${suffix} console${suffix}
        stm32f411_chip${suffix} runtime${suffix})
    set(base ${CMAKE_BINARY_DIR}/${name})
    # The map by its name alone: Ninja links in the top of the build folder,
    # where the image goes, and CMake quotes a path inside a link option for
    # the shell twice (a $(...) in the checkout's path would run).
    target_link_options(${name} PRIVATE -Wl,-Map=${name}.map)
    get_target_property(linker_script stm32f411_chip LINKER_SCRIPT)
    set_target_properties(${name} PROPERTIES
        FIRMWARE_C_LIBRARY ${c_library}
        LINK_DEPENDS ${linker_script}
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
        SUFFIX .elf)
    add_custom_command(TARGET ${name} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} -O binary ${base}.elf ${base}.bin
        COMMAND ${CMAKE_OBJCOPY} -O ihex ${base}.elf ${base}.hex
        VERBATIM)
    manifest_entry(${name} PROGRAM ${program} ELF ${base}.elf MAP ${base}.map BIN ${base}.bin
        HEX ${base}.hex SOURCE "${image_SOURCE}" DESCRIPTION "${image_DESCRIPTION}"
        PRECISION ${precision} C_LIBRARY ${c_library} GROUP ${group})
endfunction()

# firmware_program(BASE PROGRAM NAME SOURCES... [PRECISIONS ...]
# [C_LIBRARY ...] [GROUP ...] [DESCRIPTION FILE]): one image of a program
# in each of PRECISIONS (every precision by default), named by image_name().
function(firmware_program base)
    cmake_parse_arguments(PARSE_ARGV 1 program "" "PROGRAM;C_LIBRARY;GROUP;DESCRIPTION"
        "SOURCES;PRECISIONS")
    set(precisions ${program_PRECISIONS})
    if(NOT precisions)
        set(precisions ${FIRMWARE_PRECISIONS})
    endif()
    set(c_library picolibc)
    if(program_C_LIBRARY)
        set(c_library ${program_C_LIBRARY})
    endif()
    set(more "")
    if(program_GROUP)
        list(APPEND more GROUP ${program_GROUP})
    endif()
    # A generated program: its description, and the source written from it.
    if(program_DESCRIPTION)
        list(GET program_SOURCES 0 source)
        list(APPEND more DESCRIPTION ${program_DESCRIPTION} SOURCE ${source})
    endif()
    foreach(precision IN LISTS precisions)
        image_name(name ${base} ${precision} ${c_library})
        if(TARGET ${name})
            continue()
        endif()
        firmware_image(${name} ${program_SOURCES} PROGRAM ${program_PROGRAM}
            PRECISION ${precision} C_LIBRARY ${c_library} ${more})
        if(precision STREQUAL "int8")
            int8_scheme(${name} ${base} ${program_SOURCES})
        endif()
    endforeach()
endfunction()

# The int8 scheme's calibrator.
set(calibrator ${PROJECT_SOURCE_DIR}/tools/calibrate-program)

# int8_scheme(IMAGE BASE SOURCE): the int8 scheme of a program whose weights
# are drawn at boot, worked out before IMAGE is built: SOURCE is compiled on
# its own first, in float (the int8 build's data_t, so its data set holds
# the int8 image's values), tools/calibrate-program reads its data set and
# sizes from that object and writes int8_scheme.h (what it read in its
# depfile), and IMAGE includes it. Each program's images of every C library
# share one.
function(int8_scheme image base source)
    set(scheme ${base}_int8_scheme)
    set(folder ${CMAKE_BINARY_DIR}/int8_schemes/${base})
    set(header ${folder}/int8_scheme.h)
    if(NOT TARGET ${scheme})
        set(data ${base}_int8_data)
        add_library(${data} OBJECT ${source})
        precision_definition(definition "int8_scheme(${image})" float)
        target_compile_definitions(${data} PRIVATE ${definition})
        target_link_libraries(${data} PRIVATE kernels console)
        set_target_properties(${data} PROPERTIES EXCLUDE_FROM_ALL ON EXPORT_COMPILE_COMMANDS OFF)
        python_tool_environment(reporting ${header})
        python_tool_inputs(reported ${header})
        add_custom_command(OUTPUT ${header}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
            COMMAND ${reporting} ${Python3_EXECUTABLE} ${calibrator} $<TARGET_OBJECTS:${data}>
                ${header}
            ${reported}
            DEPENDS ${data} $<TARGET_OBJECTS:${data}> ${calibrator}
            COMMENT "The int8 scheme of ${base}"
            VERBATIM)
        add_custom_target(${scheme} DEPENDS ${header})
        # A program the build generates is no file of the tree's database.
        cmake_path(IS_PREFIX CMAKE_BINARY_DIR ${source} NORMALIZE generated)
        if(NOT generated)
            add_dependencies(generated_headers ${scheme})
        endif()
    endif()
    target_include_directories(${image} PRIVATE ${folder})
    add_dependencies(${image} ${scheme})
endfunction()

# The generator of programs. What its output depends on is what it read, as
# it reports it in a depfile beside its first output (FIRMWARE_TOOLS_DEPFILE,
# firmware_tools/reads.py): the modules it imports, the shipped program it
# resizes, the linker script, a trained network's model and data, the
# interpreter and the libraries it maps; so Ninja runs it again when any of
# them changes.
set(program_generator ${PROJECT_SOURCE_DIR}/tools/generate-program)

# python_tool_environment(VARIABLE OUTPUT): in VARIABLE, the command that
# runs a Python tool of ours (the words before its interpreter) so that it
# writes OUTPUT.d, the depfile of the custom command whose first output is
# OUTPUT (give DEPFILE OUTPUT.d).
function(python_tool_environment variable output)
    set(${variable} ${CMAKE_COMMAND} -E env FIRMWARE_TOOLS_DEPFILE=${output}.d PARENT_SCOPE)
endfunction()

# python_tool_inputs(VARIABLE OUTPUT): in VARIABLE, the add_custom_command
# arguments that make Ninja read OUTPUT.d, the depfile python_tool_environment()
# has the tool write. CMake writes a depfile's own path into build.ninja
# without escaping a $ (Ninja then refuses the file), so in a build folder
# whose path holds one the command depends on every Python file of the
# tools instead: more than it reads, never less of ours.
if(CMAKE_BINARY_DIR MATCHES "[$]")
    file(GLOB_RECURSE python_tool_files CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.py)
endif()
function(python_tool_inputs variable output)
    if(CMAKE_BINARY_DIR MATCHES "[$]")
        set(${variable} DEPENDS ${python_tool_files} PARENT_SCOPE)
    else()
        set(${variable} DEPFILE ${output}.d PARENT_SCOPE)
    endif()
endfunction()

# network_program(NAME DESCRIPTION [PRECISIONS ...] GROUP ...): the program
# that tools/generate-program writes from a network description (sizes,
# and a seed or a data set), built in each of PRECISIONS (every precision
# by default) as NAME, NAME_float, ... Two descriptions that differ may not
# claim one name; the same one twice adds the precisions it lacked.
function(network_program name description)
    cmake_parse_arguments(PARSE_ARGV 2 network "" "GROUP" "PRECISIONS")
    if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
        message(FATAL_ERROR "network_program(${name}): a name is lower-case letters, digits "
            "and _, starting with a letter")
    endif()
    file(SHA256 ${description} digest)
    get_property(claimed GLOBAL PROPERTY network_program_${name})
    if(claimed)
        list(GET claimed 0 claimed_digest)
        list(GET claimed 1 claimed_by)
        if(NOT claimed_digest STREQUAL digest)
            message(FATAL_ERROR "network_program(${name}): ${description} and ${claimed_by} "
                "differ, and both claim the name ${name}")
        endif()
    else()
        set_property(GLOBAL PROPERTY network_program_${name} ${digest} ${description})
    endif()
    set(folder ${CMAKE_BINARY_DIR}/programs/${name})
    set(source ${folder}/main.cpp)
    if(NOT claimed)
        python_tool_environment(reporting ${source})
        python_tool_inputs(reported ${source})
        add_custom_command(OUTPUT ${source}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
            COMMAND ${reporting} ${Python3_EXECUTABLE} ${program_generator} ${description} ${folder}
            ${reported}
            DEPENDS ${description} ${program_generator}
            COMMENT "The program ${name}, from ${description}"
            VERBATIM)
    endif()
    firmware_program(${name} PROGRAM ${name} SOURCES ${source} PRECISIONS ${network_PRECISIONS}
        GROUP ${network_GROUP} DESCRIPTION ${description})
endfunction()

# The trained program's one source.
set(trained_source ${PROJECT_SOURCE_DIR}/src/app/trained.cpp)

# trained_program(NAME DESCRIPTION [PRECISIONS ...] [GROUP ...]): the
# program for a trained network (src/app/trained.cpp), its const data the
# sources that tools/generate-program writes from DESCRIPTION ({"name",
# "model", "data", "calibration"}, paths relative to its folder), built as
# NAME, NAME_float, ... A model or data file that a custom command of the
# same folder writes is built first.
function(trained_program name description)
    cmake_parse_arguments(PARSE_ARGV 2 trained "" "GROUP" "PRECISIONS")
    if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
        message(FATAL_ERROR "trained_program(${name}): a name is lower-case letters, digits "
            "and _, starting with a letter")
    endif()
    if(TARGET ${name}_data)
        message(FATAL_ERROR "trained_program(${name}): the name is taken")
    endif()
    # The files the header is written from, as the description names them.
    cmake_path(GET description PARENT_PATH folder_of_description)
    set(inputs "")
    if(EXISTS ${description})
        file(READ ${description} text)
        foreach(key model data calibration)
            string(JSON value ERROR_VARIABLE missing GET "${text}" ${key})
            if(NOT missing AND NOT value STREQUAL "" AND NOT value STREQUAL "null")
                cmake_path(ABSOLUTE_PATH value BASE_DIRECTORY ${folder_of_description})
                list(APPEND inputs ${value})
            endif()
        endforeach()
    endif()
    set(folder ${CMAKE_BINARY_DIR}/programs/${name})
    set(header ${folder}/trained_network.h)
    set(data ${folder}/trained_network.cpp)
    python_tool_environment(reporting ${header})
    python_tool_inputs(reported ${header})
    add_custom_command(OUTPUT ${header} ${data}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
        COMMAND ${reporting} ${Python3_EXECUTABLE} ${program_generator} ${description} ${folder}
        ${reported}
        DEPENDS ${description} ${inputs} ${program_generator}
        COMMENT "The trained program ${name}, from ${description}"
        VERBATIM)
    add_custom_target(${name}_data DEPENDS ${header} ${data})
    set(precisions ${trained_PRECISIONS})
    if(NOT precisions)
        set(precisions ${FIRMWARE_PRECISIONS})
    endif()
    set(more "")
    if(trained_GROUP)
        list(APPEND more GROUP ${trained_GROUP})
    endif()
    # A user's model and the bench's and the fit's networks are built only
    # when asked for, so their generated sources may be missing or stale:
    # they stay out of the compile database, and lint checks trained.cpp
    # with the tests' networks instead, whose headers generated_headers
    # writes.
    set(in_database ON)
    if(trained_GROUP STREQUAL "models" OR trained_GROUP STREQUAL "fit"
            OR trained_GROUP STREQUAL "bench")
        set(in_database OFF)
    else()
        add_dependencies(generated_headers ${name}_data)
    endif()
    foreach(precision IN LISTS precisions)
        image_name(image ${name} ${precision} picolibc)
        firmware_image(${image} ${trained_source} ${data} PROGRAM ${name}
            PRECISION ${precision} DESCRIPTION ${description} SOURCE ${data} ${more})
        target_include_directories(${image} PRIVATE ${folder} ${PROJECT_SOURCE_DIR}/src/app)
        add_dependencies(${image} ${name}_data)
        if(NOT in_database)
            set_target_properties(${image} PROPERTIES EXPORT_COMPILE_COMMANDS OFF)
        endif()
    endforeach()
endfunction()
