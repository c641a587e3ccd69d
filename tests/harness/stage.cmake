# Lays the install tree out under a fresh stage directory for the sandbox:
#   cmake -DBUILD_DIR=<build> -DSTAGE_DIR=<dir> -P stage.cmake
foreach(var BUILD_DIR STAGE_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "stage.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${STAGE_DIR})
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${STAGE_DIR} ${CMAKE_COMMAND} --install ${BUILD_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  # The list of installed files says little; the error says what is missing (usually a target
  # not built yet: the stage needs the whole build).
  message(FATAL_ERROR "installing ${BUILD_DIR} into ${STAGE_DIR} failed (${rc}); "
                      "build everything first (cmake --build ${BUILD_DIR}):\n${err}")
endif()
file(GLOB_RECURSE staged LIST_DIRECTORIES false ${STAGE_DIR}/*)
list(LENGTH staged count)
message(STATUS "staged ${count} files in ${STAGE_DIR}")
