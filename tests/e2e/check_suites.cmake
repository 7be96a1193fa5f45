# Fails when the e2e test program holds a suite that is not in E2E_SUITES (CMakeLists.txt).
# cmake -DPROGRAM=e2e_test "-DSUITES=A;B" -P check_suites.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${PROGRAM} --gtest_list_tests OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed")
endif()
string(REGEX MATCHALL "(^|\n)[A-Za-z0-9_]+\\." heads "${listing}")
foreach(head ${heads})
  string(REGEX REPLACE "[\n.]" "" suite "${head}")
  if(NOT suite IN_LIST SUITES)
    message(FATAL_ERROR "suite ${suite} is not in E2E_SUITES: it would never run")
  endif()
endforeach()
