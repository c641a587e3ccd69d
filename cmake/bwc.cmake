# Helpers shared by every directory of the build.

# bwc_subdirs(): add every immediate sub-directory that has a CMakeLists.txt. Subsystem directories
# call it so that each program, library or plug-in joins the build without editing its parent.
function(bwc_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# bwc_test_target(target): with BWC_TESTS off a test program is left out of the default target (it
# stays defined, so directories can still add to it, and builds by name), which spares the demo's
# release build the compile of every test.
function(bwc_test_target target)
  if(NOT BWC_TESTS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endfunction()

# bwc_unit_test(NAME name SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable run by CTest directly (label "unit").
function(bwc_unit_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  bwc_test_target(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "unit;${T_LABELS}" TIMEOUT ${T_TIMEOUT})
endfunction()

# bwc_system_test(NAME name SOURCES ... LIBS ... [LABELS ...] [SANDBOX_ARGS ...])
# A GoogleTest executable run inside the sandbox (tests/harness/sandbox): private mount, pid and
# network namespaces, the staged install tree laid over /usr and /etc, a private system bus.
function(bwc_system_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;SANDBOX_ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  bwc_test_target(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} bwc_harness GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME}
           COMMAND ${PROJECT_SOURCE_DIR}/tests/harness/sandbox --stage ${PROJECT_BINARY_DIR}/stage
                   ${T_SANDBOX_ARGS} -- $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "system;${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       FIXTURES_REQUIRED bwc_stage)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/bwc_fuzz.cmake)
