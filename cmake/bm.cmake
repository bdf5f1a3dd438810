# bm_library(NAME SOURCES ... [POSIX ...] [WIN ...] [DEPS ...])
#   One package: portable sources, the platform files of each build, and the
#   libraries it uses. The target is bm_NAME.
#   In the Windows build a package not in BM_SPEED_PACKAGES is built for size.
# bm_test(SOURCES ... DEPS ...)
#   Tests of a package; all of them go into one test binary per build.
function(bm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;POSIX;WIN;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  if(WIN32)
    list(APPEND srcs ${A_WIN})
  else()
    list(APPEND srcs ${A_POSIX})
  endif()
  add_library(bm_${name} STATIC ${srcs})
  if(WIN32 AND NOT name IN_LIST BM_SPEED_PACKAGES)
    target_compile_options(bm_${name} PRIVATE $<$<CONFIG:Release>:-Os>)
  endif()
  target_link_libraries(bm_${name} PUBLIC ${A_DEPS})
  set_property(GLOBAL APPEND PROPERTY BM_LIBRARIES bm_${name})
endfunction()

function(bm_test)
  if(BM_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  foreach(src ${A_SOURCES})
    set_property(GLOBAL APPEND PROPERTY BM_TEST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${src})
  endforeach()
  set_property(GLOBAL APPEND PROPERTY BM_TEST_DEPS ${A_DEPS})
endfunction()

function(bm_test_binary)
  get_property(srcs GLOBAL PROPERTY BM_TEST_SOURCES)
  get_property(deps GLOBAL PROPERTY BM_TEST_DEPS)
  list(REMOVE_DUPLICATES deps)
  add_executable(brindlemoor_tests ${srcs})
  target_link_libraries(brindlemoor_tests PRIVATE ${deps} bm_testing GTest::gmock GTest::gtest_main)
  # The tests start the fake system tools.
  get_property(fakes GLOBAL PROPERTY BM_FAKES)
  if(fakes)
    add_dependencies(brindlemoor_tests ${fakes})
  endif()
  if(WIN32)
    # One Wine start for the whole suite; the binary reports each test itself.
    add_test(NAME windows_tests COMMAND brindlemoor_tests --gtest_brief=1)
  else()
    include(GoogleTest)
    gtest_discover_tests(brindlemoor_tests DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()

# bm_shipped(TARGET)
#   A Windows program file the user downloads. After each link its debug
#   information and symbols move into <file>.debug beside it, for reading crash
#   reports; the program keeps only the name and checksum of that file (its
#   .gnu_debuglink), which debuggers follow. scripts/build prints its size.
function(bm_shipped target)
  if(NOT WIN32)
    return()
  endif()
  set(file $<TARGET_FILE:${target}>)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${file}.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${file}.debug ${file}
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY BM_SHIPPED ${file})
endfunction()

# The shipped program files, one a line, in shipped-programs.txt of the build,
# and the test of their debug files.
function(bm_shipped_list)
  get_property(files GLOBAL PROPERTY BM_SHIPPED)
  if(NOT files)
    return()
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/shipped-programs.txt
    CONTENT "$<JOIN:${files},\n>\n")
  find_program(BM_GDB gdb)
  list(JOIN files "$<SEMICOLON>" programs)
  add_test(NAME shipped_programs
    COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DOBJCOPY=${CMAKE_OBJCOPY}
      -DGDB=${BM_GDB} "-DPROGRAMS=${programs}" -DDIR=${CMAKE_BINARY_DIR}/shipped_programs
      -P ${CMAKE_SOURCE_DIR}/cmake/shipped_test.cmake)
endfunction()
