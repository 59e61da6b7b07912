# The shim under a real containerd beside plain runc under the same containerd. Not a test:
# `cmake --build build-X --target bench-containerd` runs it in a private namespace.
add_executable(containerd_bench ${PROJECT_SOURCE_DIR}/bench/containerd_bench.cpp)
zorv_target_defaults(containerd_bench)
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
target_link_libraries(containerd_bench PRIVATE zorv_testkit)
add_custom_target(bench-containerd
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:containerd_bench>
  DEPENDS containerd_bench zorv-oci-shim zorv_e2e_static_helpers
  USES_TERMINAL)
