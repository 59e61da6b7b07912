# End-to-end tests with real runc and a real Docker Engine. Their helpers (the kit's runc,
# dockerd and static stand-ins) come from testkit.cmake.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
# Each case runs in a private mount namespace of its own.
foreach(name e2e_runc_test e2e_docker_test)
  zorv_blackbox_test(blackbox_${name} ${PROJECT_SOURCE_DIR}/tests/blackbox/${name}.cpp
    LABELS e2e)
endforeach()
