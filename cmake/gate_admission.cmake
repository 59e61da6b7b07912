# Black-box tests of the gate's start-up, attestation and engine inspection.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)

zorv_blackbox_test(blackbox_gate_startup ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_startup_test.cpp)

# Component tests that talk to a real HTTP server or real peers use the kit's stand-ins on
# paths of their own.
target_link_libraries(gate_inspector_test PRIVATE zorv_testkit)
target_link_libraries(gate_attest_test PRIVATE zorv_testkit)
zorv_blackbox_test(blackbox_gate_attest ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_attest_test.cpp)
# Each case waits out the gate's real 10-second engine limit.
zorv_blackbox_test(blackbox_gate_engine_limit ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_engine_limit_test.cpp
  LABELS slow)
target_link_libraries(gate_activation_test PRIVATE zorv_testkit)

# A peer whose exit is under way while the gate judges it (a static helper of the kit).
add_dependencies(blackbox_gate_attest gbb_exiting_peer_helper)
target_compile_definitions(blackbox_gate_attest PRIVATE
  GBB_EXITING_PEER="${PROJECT_BINARY_DIR}/gbb_exiting_peer")
