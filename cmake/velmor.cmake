# velmor_library(<area> DEPS ... [EXCLUDE <file>...]): the static library velmor_<area> from every
# .cpp of the calling directory (so parallel work on one area never fights over a source list).
function(velmor_library area)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(velmor_${area} STATIC ${sources})
  target_include_directories(velmor_${area} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velmor_${area} PUBLIC ${ARG_DEPS})
endfunction()

# velmor_test(<name> SOURCES ... DEPS ...): one gtest binary, registered with CTest.
function(velmor_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velmor_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# velmor_area_tests(<area> DEPS ...): one gtest binary <area>_tests from every *_test.cpp here.
function(velmor_area_tests area)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  velmor_test(${area}_tests SOURCES ${sources} DEPS ${ARG_DEPS})
endfunction()

# velmor_fuzz_target(<name> [SOURCES ...] DEPS ...): the fuzz target <name>_fuzz.cpp of the
# calling directory (with any further sources of its own), whose seed corpus is corpus/<name>/
# beside it. With VELMOR_FUZZ, the libFuzzer program
# <name>_fuzz; otherwise <name>_fuzz_replay, which runs the target once on each input it is
# given, built with the tests' own flags. Either way, with the tests, fuzz_corpus.<name> replays
# the seed corpus.
function(velmor_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}_fuzz.cpp ${ARG_SOURCES})
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  if(VELMOR_FUZZ)
    set(program ${name}_fuzz)
    add_executable(${program} ${source})
    target_link_options(${program} PRIVATE -fsanitize=fuzzer)
    # libFuzzer runs the inputs it is given and stops.
    set(replay ${program} -runs=0)
  else()
    set(program ${name}_fuzz_replay)
    add_executable(${program} ${source} ${CMAKE_CURRENT_SOURCE_DIR}/replay_main.cpp)
    set(replay ${program})
  endif()
  target_link_libraries(${program} PRIVATE ${ARG_DEPS})
  if(VELMOR_TESTS)
    add_test(NAME fuzz_corpus.${name} COMMAND ${replay} ${corpus})
    set_tests_properties(fuzz_corpus.${name} PROPERTIES TIMEOUT 300)
  endif()
endfunction()
