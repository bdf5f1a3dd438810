# The DLLs a program file loads as it starts, read from its import table:
# only those that every Windows 10 and 11 and Windows PE carry. A function of
# any other library is bound by name when first used, so that the program
# still starts where the library is missing and says what is missing.
#   cmake -DOBJDUMP=<objdump> -DPROGRAMS=<exe;exe> -P this
cmake_minimum_required(VERSION 3.25)

set(everywhere advapi32 bcrypt comctl32 crypt32 gdi32 kernel32 msvcrt ntdll ole32 oleaut32
  setupapi shell32 shlwapi user32 version ws2_32)

foreach(program ${PROGRAMS})
  execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE dump RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${program} failed (${code})")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\n]+" names "${dump}")
  if(NOT names)
    message(FATAL_ERROR "${program} shows no imported DLL: the dump is not what this reads")
  endif()
  get_filename_component(file ${program} NAME)
  foreach(line ${names})
    string(REGEX REPLACE "^DLL Name: ([^ \t\r]+)[ \t\r]*$" "\\1" dll "${line}")
    string(TOLOWER "${dll}" lower)
    string(REGEX REPLACE "\\.dll$" "" base "${lower}")
    message(STATUS "${file} loads ${dll}")
    if(NOT base IN_LIST everywhere)
      message(FATAL_ERROR "${file} loads ${dll} as it starts, which not every Windows has: "
        "bind its functions by name (winsys/system_function_win.h)")
    endif()
  endforeach()
endforeach()
