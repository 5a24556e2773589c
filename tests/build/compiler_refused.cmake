# Configures the project with COMPILER (and the cache entries OPTIONS, a list, when given) in a
# fresh directory under WORK_DIR and checks that configuration stops with EXPECTED in its output
# (cmake -P; run by the tests build.old_clang_refused and build.fuzz_without_clang_refused).
foreach(var SOURCE_DIR WORK_DIR COMPILER EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${COMPILER}")
  message(FATAL_ERROR "no compiler at '${COMPILER}': scripts/setup installs g++ and clang-14")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G Ninja
          "-DCMAKE_CXX_COMPILER=${COMPILER}" -DVELMOR_TESTS=OFF -DVELMOR_BENCH=OFF ${OPTIONS}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
file(REMOVE_RECURSE "${WORK_DIR}")
# The message is wrapped at any space: compare with the white space flattened.
string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "configuration with ${COMPILER} succeeded:\n${out}${err}")
endif()
if(NOT text MATCHES "${EXPECTED}")
  message(FATAL_ERROR "configuration with ${COMPILER} failed without '${EXPECTED}':\n${out}${err}")
endif()
message(STATUS "refused as expected")
