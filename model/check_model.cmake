# Runs spin's exhaustive check of the lock protocol model in a scratch
# directory: cmake -DSPIN=... -DCC=... -DMODEL=... -DWORK=... -DDEFINES="N=2;ROUNDS=2"
#   [-DLIVENESS=ON] [-DEXPECT=error] -P check_model.cmake
# EXPECT=error turns it round: the run passes only if spin finds an error,
# which is how a planted fault (a BUG_... define) is shown to be caught.

foreach(required SPIN CC MODEL WORK DEFINES)
    if(NOT DEFINED ${required})
        message(FATAL_ERROR "check_model.cmake: ${required} is not set")
    endif()
endforeach()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(spin_defines "")
foreach(define IN LISTS DEFINES)
    list(APPEND spin_defines "-D${define}")
endforeach()

execute_process(COMMAND "${SPIN}" ${spin_defines} -a "${MODEL}"
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "spin could not generate the verifier:\n${out}")
endif()

if(LIVENESS)
    set(pan_defines -DNP)
    set(pan_options -l -f)
else()
    set(pan_defines -DSAFETY)
    set(pan_options "")
endif()
execute_process(COMMAND "${CC}" -O2 -w ${pan_defines} -DCOLLAPSE -o pan pan.c
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "the verifier did not compile:\n${out}")
endif()

execute_process(COMMAND ./pan -m1000000 ${pan_options}
    WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REGEX MATCH "errors: ([0-9]+)" found "${out}")
if(NOT found)
    message(FATAL_ERROR "the verifier did not finish:\n${out}")
endif()
set(errors ${CMAKE_MATCH_1})
string(REGEX MATCH "[0-9]+ states, stored" states "${out}")
if(errors EQUAL 0 AND NOT EXPECT STREQUAL "error")
    message(STATUS "${DEFINES}: ${states}, no errors")
elseif(NOT errors EQUAL 0 AND EXPECT STREQUAL "error")
    string(REGEX MATCH "pan:1: [^\n]*" first "${out}")
    message(STATUS "${DEFINES}: found as it must be: ${first}")
else()
    message(FATAL_ERROR "${DEFINES}: unexpected result\n${out}")
endif()
