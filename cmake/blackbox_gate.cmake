# Black-box tests of the gate binary against recording stub tools.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)

zorv_blackbox_test(blackbox_gate_stream ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_stream_test.cpp
  LABELS gate)
zorv_blackbox_test(blackbox_gate_internal ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_internal_test.cpp
  LABELS gate)
# Cases that wait out a real 30-second limit; they run in parallel with everything else.
zorv_blackbox_test(blackbox_gate_limits ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_limits_test.cpp
  LABELS "gate;slow")
# Tenants that try to take the gate down or to reach each other's lines.
zorv_blackbox_test(blackbox_gate_hostile ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_hostile_test.cpp
  LABELS gate)
# One container's backlog, request lines, unread replies and connections against the others.
zorv_blackbox_test(blackbox_gate_tenants ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_tenants_test.cpp
  LABELS gate)
