# The shim's benchmarks. Not a test: `cmake --build build-X --target bench-shim` runs them in a
# private namespace and prints each figure beside its baseline.
add_executable(shim_bench ${PROJECT_SOURCE_DIR}/bench/shim_bench.cpp)
zorv_target_defaults(shim_bench)
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
target_link_libraries(shim_bench PRIVATE zorv_shim zorv_testkit)
add_custom_target(bench-shim
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:shim_bench>
  DEPENDS shim_bench zorv-oci-shim zorv_e2e_static_helpers
  USES_TERMINAL)
