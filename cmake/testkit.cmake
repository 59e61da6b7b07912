# The test kit (tests/kit/): one library that tests, soaks and benchmarks link, the helper
# programs it places (tests/kit/bin/), and zorv_blackbox_test(). A fragment that uses them
# includes this file first (fragments are read in name order):
#   include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
include_guard(GLOBAL)

set(ZORV_TESTKIT_NSRUN ${PROJECT_SOURCE_DIR}/tests/kit/bin/nsrun)
set(ZORV_TESTKIT_BIN ${PROJECT_SOURCE_DIR}/tests/kit/bin)

# The recording stand-in for the gate's tools. Static, so a run costs the tool's own start and
# not the dynamic loader's; a stand-in, not code under test: no sanitizer in any build.
add_executable(gbb_stub_tool ${ZORV_TESTKIT_BIN}/stub_tool.cpp)
zorv_target_defaults(gbb_stub_tool)
target_compile_options(gbb_stub_tool PRIVATE -fno-sanitize=all)
target_link_options(gbb_stub_tool PRIVATE -fno-sanitize=all -static)

# The recording stand-in for runc and the resolve tool under the shim.
add_executable(zorv_runtime_recorder ${ZORV_TESTKIT_BIN}/runtime_recorder.cpp)
zorv_target_defaults(zorv_runtime_recorder)
target_link_libraries(zorv_runtime_recorder PRIVATE zorv_common)

# Stand-ins that must run inside a bare busybox container or start as fast as a real tool, and
# a peer whose exit is under way while the gate judges it: plain C, linked statically, built
# without the sanitizer flags of the rest of the tree.
set(ZORV_E2E_DIR ${PROJECT_BINARY_DIR}/e2e)
file(MAKE_DIRECTORY ${ZORV_E2E_DIR})
function(zorv_static_helper output source)
  cmake_parse_arguments(PARSE_ARGV 2 sh "" "" "FLAGS")
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_C_COMPILER} -std=c11 -D_GNU_SOURCE -O2 -Wall -Wextra -Werror -static ${sh_FLAGS}
            -o ${output} ${ZORV_TESTKIT_BIN}/${source}
    DEPENDS ${ZORV_TESTKIT_BIN}/${source}
    COMMENT "static helper ${source}")
endfunction()
zorv_static_helper(${ZORV_E2E_DIR}/e2e_stub_resolve stub_resolve.c)
zorv_static_helper(${ZORV_E2E_DIR}/e2e_unix_probe unix_probe.c)
zorv_static_helper(${ZORV_E2E_DIR}/e2e_exec_through exec_through.c)
zorv_static_helper(${ZORV_E2E_DIR}/e2e_slot_floor slot_floor.c)
zorv_static_helper(${PROJECT_BINARY_DIR}/gbb_exiting_peer exiting_peer.c FLAGS -pthread)
add_custom_target(zorv_e2e_static_helpers ALL
  DEPENDS ${ZORV_E2E_DIR}/e2e_stub_resolve ${ZORV_E2E_DIR}/e2e_unix_probe
          ${ZORV_E2E_DIR}/e2e_exec_through ${ZORV_E2E_DIR}/e2e_slot_floor)
add_custom_target(gbb_exiting_peer_helper DEPENDS ${PROJECT_BINARY_DIR}/gbb_exiting_peer)

file(GLOB ZORV_TESTKIT_SRC CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/kit/*.cpp)
# The benchmarks' own piece needs their trivial tool: it is a library of its own (bench_gate).
list(REMOVE_ITEM ZORV_TESTKIT_SRC ${PROJECT_SOURCE_DIR}/tests/kit/gate_bench.cpp)
add_library(zorv_testkit STATIC ${ZORV_TESTKIT_SRC})
zorv_target_defaults(zorv_testkit)
target_link_libraries(zorv_testkit PUBLIC zorv_common fmt::fmt Threads::Threads PRIVATE zorv_asio)
target_compile_definitions(zorv_testkit
  PUBLIC ZORV_SOURCE_DIR="${PROJECT_SOURCE_DIR}" ZORV_BINARY_DIR="${PROJECT_BINARY_DIR}"
  PRIVATE ZORV_GATE_BINARY="$<TARGET_FILE:zorv-config-gate>"
          ZORV_SHIM_BINARY="$<TARGET_FILE:zorv-oci-shim>"
          GBB_STUB_TOOL="$<TARGET_FILE:gbb_stub_tool>"
          ZORV_E2E_STUB_RESOLVE="${ZORV_E2E_DIR}/e2e_stub_resolve"
          ZORV_E2E_PROBE="${ZORV_E2E_DIR}/e2e_unix_probe"
          ZORV_E2E_EXEC_THROUGH="${ZORV_E2E_DIR}/e2e_exec_through"
          ZORV_E2E_SLOT_FLOOR="${ZORV_E2E_DIR}/e2e_slot_floor")
add_dependencies(zorv_testkit gbb_stub_tool zorv_e2e_static_helpers zorv-oci-shim zorv-config-gate)

# zorv_blackbox_test(name src... [LABELS label...] [LIBS lib...])
# One gtest executable whose every test case runs in a private namespace of its own
# (tests/kit/bin/nsrun), linked with the test kit; labelled blackbox and root plus LABELS.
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
