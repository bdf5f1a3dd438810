# Each shipped program file carries neither debug sections nor a symbol table,
# and its .gnu_debuglink names the <file>.debug beside it, which holds the line
# table. gdb, where installed, follows the link (checking its CRC) to the
# source line of main. What the user downloads, brindlemoor.exe, stays within
# 8 MB.
#   cmake -DOBJDUMP=<objdump> -DOBJCOPY=<objcopy> -DGDB=<gdb or empty>
#     -DPROGRAMS=<exe;exe> -DDIR=<scratch folder> -P this
cmake_minimum_required(VERSION 3.25)

function(run out)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output ERROR_VARIABLE error
    RESULT_VARIABLE code)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${code}): ${error}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR})
set(download_limit 8000000)
foreach(program ${PROGRAMS})
  get_filename_component(file ${program} NAME)
  if(file STREQUAL "brindlemoor.exe")
    file(SIZE ${program} size)
    if(size GREATER download_limit)
      message(FATAL_ERROR "${file} is ${size} bytes, more than the ${download_limit} it may take")
    endif()
  endif()
  run(headers ${OBJDUMP} -h ${program})
  if(headers MATCHES "\\.debug_[a-z]+")
    message(FATAL_ERROR "${file} still carries debug sections (${CMAKE_MATCH_0})")
  endif()
  run(symbols ${OBJDUMP} -t ${program})
  if(symbols MATCHES "\\[ *[0-9]+\\]\\(sec")
    message(FATAL_ERROR "${file} still carries its symbol table")
  endif()

  # The link holds the debug file's name, NUL-terminated and padded, then its CRC-32.
  if(NOT headers MATCHES "\\.gnu_debuglink")
    message(FATAL_ERROR "${file} has no link to its debug file")
  endif()
  run(ignored ${OBJCOPY} --dump-section .gnu_debuglink=${DIR}/${file}.link ${program}
    ${DIR}/${file}.copy)
  file(READ ${DIR}/${file}.link link HEX)
  string(HEX "${file}.debug" name)
  string(FIND "${link}" "${name}00" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "${file} links to another file than ${file}.debug: ${link}")
  endif()
  run(debug_headers ${OBJDUMP} -h ${program}.debug)
  foreach(section .debug_info .debug_line)
    if(NOT debug_headers MATCHES "\\${section}")
      message(FATAL_ERROR "${file}.debug holds no ${section}")
    endif()
  endforeach()

  if(GDB)
    run(line ${GDB} -batch -nx -ex "info line main" ${program})
    if(NOT line MATCHES "Line [0-9]+ of \"[^\"]*main\\.cpp\"")
      message(FATAL_ERROR "gdb finds no source line of main in ${file}: ${line}")
    endif()
    message(STATUS "${file}: ${line}")
  else()
    message(STATUS "no gdb here: the link of ${file} is not followed")
  endif()
endforeach()
