# The black-box test kit and zorv_blackbox_test(). A fragment that calls the function includes
# this file first (fragments are read in name order):
#   include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
include_guard(GLOBAL)

set(ZORV_TESTKIT_NSRUN ${PROJECT_SOURCE_DIR}/tests/helpers/nsrun)

file(GLOB ZORV_TESTKIT_SRC CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/helpers/testkit*.cpp)
add_library(zorv_testkit STATIC ${ZORV_TESTKIT_SRC})
zorv_target_defaults(zorv_testkit)
target_link_libraries(zorv_testkit PUBLIC zorv_common fmt::fmt Threads::Threads PRIVATE zorv_asio)
target_compile_definitions(zorv_testkit
  PUBLIC ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZORV_BINARY_DIR="${PROJECT_BINARY_DIR}"
  PRIVATE ZORV_GATE_BINARY="$<TARGET_FILE:zorv-config-gate>")

# zorv_blackbox_test(name src... [LABELS label...] [LIBS lib...])
# One gtest executable whose every test case runs in a private namespace of its own
# (tests/helpers/nsrun), linked with the test kit; labelled blackbox and root plus LABELS.
function(zorv_blackbox_test name)
  cmake_parse_arguments(PARSE_ARGV 1 bb "" "" "LABELS;LIBS")
  add_executable(${name} ${bb_UNPARSED_ARGUMENTS})
  zorv_target_defaults(${name})
  target_link_libraries(${name} PRIVATE zorv_testkit ${bb_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  add_dependencies(${name} zorv-config-gate)
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${ZORV_TESTKIT_NSRUN})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # Labels are set after discovery: a list handed through gtest_discover_tests' PROPERTIES
  # loses its separators.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${labels_file}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"blackbox;root;${bb_LABELS}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
endfunction()

zorv_blackbox_test(blackbox_testkit ${PROJECT_SOURCE_DIR}/tests/blackbox/testkit_test.cpp)
