# The program's precisions, and the compile definition that picks each one
# for src/kernels/precision.h: NN_PRECISION_ and its name in upper case.
# Every image and every host build of precision.h defines exactly one.
include_guard(GLOBAL)

set(program_precisions double float int8)

# precision_definition(OUT CALLER PRECISION): OUT becomes PRECISION's
# definition; a precision not listed above stops configure, in CALLER's name.
function(precision_definition out caller precision)
    if(NOT precision IN_LIST program_precisions)
        list(JOIN program_precisions ", " known)
        message(FATAL_ERROR "${caller}: PRECISION is one of ${known}, not ${precision}")
    endif()
    string(TOUPPER "${precision}" upper)
    set(${out} NN_PRECISION_${upper} PARENT_SCOPE)
endfunction()
