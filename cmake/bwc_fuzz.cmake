# libFuzzer targets, built with clang (-fsanitize=fuzzer,address,undefined) beside the g++ build;
# the newest clang found is used, since the C++23 sources (std::expected) need clang 19.
# The sources a target needs are compiled again by clang (one object each, through ccache) rather
# than linked from the g++ objects, whose sanitizer runtime differs; the g++ build is unchanged.
#
# bwc_fuzz_target(NAME name SOURCES ... [INCLUDES ...] [PKGS ...] [DEFINES ...] [LIBS ...]
#                 [DICT file] [SEEDS dir ...] [DIR dir])
#   SOURCES   the harness and the sources it exercises (relative to the current source dir)
#   INCLUDES  extra include directories (the project root is always one)
#   PKGS      prefixes of pkg_check_modules() results (GLIB, JANSSON, ...) whose include
#             directories and libraries the target takes
#   DICT      the libFuzzer dictionary of the format's keywords
#   SEEDS     read-only seed directories (usually the tests' fixtures) besides DIR/corpus
#   DIR       the target's own directory (default fuzz; one each where a directory has several)
#
# Each target keeps, in its DIR in the source tree:
#   corpus/   hand-made and kept inputs, crashes/  crash inputs found by tools/fuzz (regressions).
# CTest runs <name>_replay (labels unit;fuzz): every input of the corpus, the seeds and crashes/
# once, with no new fuzzing. tools/fuzz builds the targets and fuzzes them for a given time.
option(BWC_FUZZ "Build the libFuzzer targets with clang beside the g++ build" OFF)

set(BWC_FUZZ_ENABLED FALSE)
if(BWC_FUZZ)
  find_program(BWC_FUZZ_CLANGXX NAMES clang++-19 clang++-18 clang++-17 clang++-16 clang++ clang++-14)
  if(BWC_FUZZ_CLANGXX)
    set(probe ${CMAKE_BINARY_DIR}/fuzz_probe.cpp)
    file(WRITE ${probe} "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
    execute_process(COMMAND ${BWC_FUZZ_CLANGXX} -fsanitize=fuzzer ${probe} -o ${CMAKE_BINARY_DIR}/fuzz_probe
                    RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
    if(probe_result EQUAL 0)
      set(BWC_FUZZ_ENABLED TRUE)
      # The C compiler of the same release, for C sources.
      string(REGEX REPLACE "clang\\+\\+" "clang" cc ${BWC_FUZZ_CLANGXX})
      set(BWC_FUZZ_CC ${cc} CACHE FILEPATH "C compiler of the fuzz targets")
      add_custom_target(bwc_fuzz ALL)
      # Where tools/fuzz finds each target: name, binary, its fuzz/ directory, dictionary, seeds.
      file(WRITE ${CMAKE_BINARY_DIR}/fuzz_targets.txt "")
    else()
      message(STATUS "BWC_FUZZ: ${BWC_FUZZ_CLANGXX} cannot build libFuzzer targets here; none built")
    endif()
  else()
    message(STATUS "BWC_FUZZ: no clang++ found; no fuzz target built")
  endif()
endif()

function(bwc_fuzz_target)
  if(NOT BWC_FUZZ_ENABLED)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;DICT;DIR" "SOURCES;INCLUDES;PKGS;DEFINES;LIBS;SEEDS" ${ARGN})
  set(sources "")
  foreach(s ${F_SOURCES})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${abs})
  endforeach()
  set(includes ${PROJECT_SOURCE_DIR} ${F_INCLUDES})
  set(libs "")
  foreach(p ${F_PKGS})
    list(APPEND includes ${${p}_INCLUDE_DIRS})
    list(APPEND libs ${${p}_LINK_LIBRARIES})
  endforeach()
  list(APPEND libs ${F_LIBS})
  list(TRANSFORM includes PREPEND -I)
  set(defines ${F_DEFINES})
  list(TRANSFORM defines PREPEND -D)
  # Headers next to the sources trigger a rebuild too.
  set(headers "")
  foreach(s ${sources})
    get_filename_component(d ${s} DIRECTORY)
    file(GLOB h ${d}/*.h)
    list(APPEND headers ${h})
  endforeach()
  list(REMOVE_DUPLICATES headers)

  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME})
  # Each source is compiled to its own object (through ccache when there is one, so a CI run
  # compiles only what changed, and in parallel), then all are linked with libFuzzer.
  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}.dir)
  set(objects "")
  set(flags -g -O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
            -fno-omit-frame-pointer -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
            -Wno-deprecated-declarations)
  set(launcher "")
  if(CCACHE_PROGRAM)
    set(launcher ${CCACHE_PROGRAM})
  endif()
  set(index 0)
  foreach(s ${sources})
    get_filename_component(name ${s} NAME)
    # Numbered: two directories may hold sources of the same name.
    set(obj ${objdir}/${index}_${name}.o)
    math(EXPR index "${index} + 1")
    if(s MATCHES "\\.c$")
      set(compile ${BWC_FUZZ_CC} -std=gnu11)
    else()
      set(compile ${BWC_FUZZ_CLANGXX} -std=c++2b)
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${launcher} ${compile} ${flags} ${defines} ${includes} -MD -MF ${obj}.d -c ${s} -o ${obj}
      DEPENDS ${s} ${headers} DEPFILE ${obj}.d
      COMMENT "Compiling ${name} for ${F_NAME} with clang" VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(OUTPUT ${bin}
    COMMAND ${BWC_FUZZ_CLANGXX} -g -fsanitize=fuzzer,address,undefined ${objects} ${libs} -o ${bin}
    DEPENDS ${objects}
    COMMENT "Linking the fuzz target ${F_NAME}" VERBATIM)
  add_custom_target(${F_NAME}_build DEPENDS ${bin})
  add_dependencies(bwc_fuzz ${F_NAME}_build)

  if(NOT F_DIR)
    set(F_DIR fuzz)
  endif()
  get_filename_component(fuzzdir ${F_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  set(seeds "")
  foreach(s ${F_SEEDS})
    get_filename_component(abs ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND seeds ${abs})
  endforeach()
  set(dict "")
  if(F_DICT)
    get_filename_component(dict ${F_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  list(JOIN seeds "," seed_list)
  file(APPEND ${CMAKE_BINARY_DIR}/fuzz_targets.txt "${F_NAME}|${bin}|${fuzzdir}|${dict}|${seed_list}\n")

  add_test(NAME ${F_NAME}_replay
           COMMAND ${PROJECT_SOURCE_DIR}/tools/fuzz --replay ${bin} ${fuzzdir} ${seeds})
  set_tests_properties(${F_NAME}_replay PROPERTIES LABELS "unit;fuzz" TIMEOUT 120)
endfunction()
