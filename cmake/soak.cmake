# The reliability soak: the real gate and shim under load, faults and attacks at once.
# `ctest -L soak` runs a 60-second smoke with modest load; scripts/soak.sh runs the full soak
# and writes docs/reliability.md.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)

# The gate soak: its driver, and the parts it drives.
set(ZORV_SOAK_DIR ${PROJECT_SOURCE_DIR}/tests/soak)
add_executable(soak_gate
  ${ZORV_SOAK_DIR}/soak_gate.cpp
  ${ZORV_SOAK_DIR}/gate_shared.cpp
  ${ZORV_SOAK_DIR}/gate_engine.cpp
  ${ZORV_SOAK_DIR}/gate_consumers.cpp
  ${ZORV_SOAK_DIR}/gate_verdicts.cpp
  ${ZORV_SOAK_DIR}/gate_attacks.cpp
  ${ZORV_SOAK_DIR}/gate_tenant_attacks.cpp)
zorv_target_defaults(soak_gate)
target_link_libraries(soak_gate PRIVATE zorv_testkit)

add_executable(soak_shim ${PROJECT_SOURCE_DIR}/tests/soak/soak_shim.cpp)
zorv_target_defaults(soak_shim)
target_link_libraries(soak_shim PRIVATE zorv_testkit)

add_test(NAME soak_smoke
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/soak.sh --smoke --build-dir ${PROJECT_BINARY_DIR}
          --out ${PROJECT_BINARY_DIR}/soak-smoke)
set_tests_properties(soak_smoke PROPERTIES LABELS "soak;root" TIMEOUT 300)
