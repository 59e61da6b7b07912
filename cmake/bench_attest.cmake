# Attestation benchmark: not a test. Runs as root (its consumer sits in a real cgroup):
#   build-*/attest_bench [rounds]
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
add_executable(attest_bench ${PROJECT_SOURCE_DIR}/bench/attest_bench.cpp)
zorv_target_defaults(attest_bench)
target_link_libraries(attest_bench PRIVATE zorv_gate zorv_testkit)
# With --engine containerd it starts a pod through the test kit's CRI client.
target_compile_definitions(attest_bench PRIVATE ZORV_CRI_CLIENT="${PROJECT_SOURCE_DIR}/tests/kit/bin/cri_client.py")
