include(GoogleTest)
enable_testing()

# Tests that start a WebKit window (its web and network processes, WebKitWebDriver and
# a display of their own) take one slot of `webkit_windows` each
# (RESOURCE_GROUPS webkit_windows:1). The slots are a share of the cores, so that many
# windows starting at once on a busy machine do not run into their deadlines; ctest
# reads this file through the test presets.
cmake_host_system_information(RESULT VARDEL_CORES QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR VARDEL_WEBKIT_WINDOW_SLOTS "${VARDEL_CORES} / 4")
if(VARDEL_WEBKIT_WINDOW_SLOTS LESS 1)
  set(VARDEL_WEBKIT_WINDOW_SLOTS 1)
elseif(VARDEL_WEBKIT_WINDOW_SLOTS GREATER 4)
  set(VARDEL_WEBKIT_WINDOW_SLOTS 4)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/ctest-resources.json
  "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"webkit_windows\": [{\"id\": \"slots\", \"slots\": ${VARDEL_WEBKIT_WINDOW_SLOTS}}]}]}\n")

# vardel_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LINUX_ONLY] [PROPERTIES key value ...])
# One test executable per subsystem. On Linux each gtest case becomes a ctest test;
# in the cross build the whole binary is one ctest test run under Wine. Either way the
# tests carry the binary's name as a label (ctest -L '^store_tests$').
function(vardel_add_test)
  cmake_parse_arguments(T "LINUX_ONLY" "NAME" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(T_LINUX_ONLY AND WIN32)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vardel_options vardel_third_party GTest::gtest_main GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    VARDEL_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VARDEL_TEST_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    # A binary whose thread dies of an overflowed stack can end with status 0 under
    # Wine: it passes only when gtest got to its summary and reported no failure. The
    # longest takes seconds; a run that Wine leaves hanging after its summary (its output
    # pipe held open) is ended after 90 s and run again by ./x.
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "WINEDEBUG=-all" TIMEOUT 90 LABELS ${T_NAME}
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]"
      ${T_PROPERTIES})
  else()
    # Parameterised cases are named by their name generators (words, see
    # tests/support/naming.hpp); the printed parameter values stay out of the names.
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
      PROPERTIES TIMEOUT 300 LABELS ${T_NAME} ${T_PROPERTIES})
  endif()
endfunction()
