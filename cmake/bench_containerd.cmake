# The shim under a real containerd beside plain runc under the same containerd. Not a test:
# `cmake --build build-X --target bench-containerd` runs it in a private namespace.
add_executable(containerd_bench ${PROJECT_SOURCE_DIR}/bench/containerd_bench.cpp)
zorv_target_defaults(containerd_bench)
target_link_libraries(containerd_bench PRIVATE zorv_e2e_containerd)
add_custom_target(bench-containerd
  COMMAND ${PROJECT_SOURCE_DIR}/tests/helpers/nsrun -- $<TARGET_FILE:containerd_bench>
  DEPENDS containerd_bench zorv-oci-shim zorv_e2e_static_helpers
  USES_TERMINAL)
