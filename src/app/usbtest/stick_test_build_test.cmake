# Runs the standard and the stick-test program under Wine with the same words,
# each a copy in a folder of its own (the stick test saves its report beside
# the program). The stick-test program runs the stick test whatever the words;
# the standard one runs the command they name (pe-disk without its two
# arguments: the usage exit code 2) and writes no report.
#   cmake -DRUN=<wine-run> -DSTANDARD=<exe> -DSTICK_TEST=<exe> -DDIR=<folder> -P this
cmake_minimum_required(VERSION 3.25)

foreach(kind standard stick_test)
  file(REMOVE_RECURSE ${DIR}/${kind})
  file(MAKE_DIRECTORY ${DIR}/${kind})
endforeach()
file(COPY_FILE ${STANDARD} ${DIR}/standard/brindlemoor.exe)
file(COPY_FILE ${STICK_TEST} ${DIR}/stick_test/brindlemoor.exe)

function(run kind)
  execute_process(COMMAND ${RUN} ${DIR}/${kind}/brindlemoor.exe pe-disk
    INPUT_FILE /dev/null OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE code TIMEOUT 60)
  file(GLOB reports ${DIR}/${kind}/usbtest-*.txt)
  set(code ${code} PARENT_SCOPE)
  set(reports ${reports} PARENT_SCOPE)
endfunction()

run(standard)
if(NOT code EQUAL 2)
  message(FATAL_ERROR "the standard program ended with ${code} on pe-disk, not 2")
endif()
if(reports)
  message(FATAL_ERROR "the standard program ran the stick test: ${reports}")
endif()

run(stick_test)
list(LENGTH reports count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "the stick-test program (exit code ${code}) saved ${count} reports")
endif()
file(STRINGS ${reports} lines)
list(SUBLIST lines 0 3 first)
message(STATUS "the stick-test program's report begins:")
foreach(line ${first})
  message(STATUS "  ${line}")
endforeach()
list(GET lines 0 title)
list(GET lines 2 command)
if(NOT title MATCHES "^Brindlemoor [0-9.]+ USB test, " OR NOT command STREQUAL "Command: usbtest pe-disk")
  message(FATAL_ERROR "the stick-test program's report does not begin as the stick test's")
endif()
# Wine has no USB disks (or none it reads raw): the test ends on that with 1.
if(NOT code EQUAL 1)
  message(FATAL_ERROR "the stick-test program ended with ${code}, not 1")
endif()
file(REMOVE_RECURSE ${DIR})
