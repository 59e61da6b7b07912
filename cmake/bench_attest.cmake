# Attestation benchmark: not a test. Runs as root (its consumer sits in a real cgroup):
#   build-*/attest_bench [rounds]
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
add_executable(attest_bench ${PROJECT_SOURCE_DIR}/bench/attest_bench.cpp)
zorv_target_defaults(attest_bench)
target_link_libraries(attest_bench PRIVATE zorv_gate zorv_testkit)
