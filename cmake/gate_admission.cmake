# Black-box tests of the gate's start-up, attestation and engine inspection.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)

zorv_blackbox_test(blackbox_gate_startup ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_startup_test.cpp)
