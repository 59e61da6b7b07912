# End-to-end tests with real runc and a real Docker Engine, and the pieces they share with
# the shim benchmarks.
# Stand-ins that must run inside a bare busybox container or start as fast as a real tool:
# plain C, linked statically, built without the sanitizer flags of the rest of the tree.
set(ZORV_E2E_DIR ${PROJECT_BINARY_DIR}/e2e)
file(MAKE_DIRECTORY ${ZORV_E2E_DIR})
foreach(helper e2e_stub_resolve e2e_unix_probe e2e_exec_through)
  add_custom_command(
    OUTPUT ${ZORV_E2E_DIR}/${helper}
    COMMAND ${CMAKE_C_COMPILER} -std=c11 -D_GNU_SOURCE -O2 -Wall -Wextra -Werror -static
            -o ${ZORV_E2E_DIR}/${helper} ${PROJECT_SOURCE_DIR}/tests/helpers/${helper}.c
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/helpers/${helper}.c
    COMMENT "static helper ${helper}")
endforeach()
add_custom_target(zorv_e2e_static_helpers ALL
  DEPENDS ${ZORV_E2E_DIR}/e2e_stub_resolve ${ZORV_E2E_DIR}/e2e_unix_probe
          ${ZORV_E2E_DIR}/e2e_exec_through)

add_library(zorv_e2e_support STATIC
  ${PROJECT_SOURCE_DIR}/tests/helpers/e2e_support.cpp
  ${PROJECT_SOURCE_DIR}/tests/helpers/e2e_dockerd.cpp)
zorv_target_defaults(zorv_e2e_support)
target_compile_definitions(zorv_e2e_support PRIVATE
  ZORV_E2E_SHIM="$<TARGET_FILE:zorv-oci-shim>"
  ZORV_E2E_GATE="$<TARGET_FILE:zorv-config-gate>"
  ZORV_E2E_STUB_RESOLVE="${ZORV_E2E_DIR}/e2e_stub_resolve"
  ZORV_E2E_PROBE="${ZORV_E2E_DIR}/e2e_unix_probe"
  ZORV_E2E_EXEC_THROUGH="${ZORV_E2E_DIR}/e2e_exec_through")
add_dependencies(zorv_e2e_support zorv_e2e_static_helpers zorv-oci-shim zorv-config-gate)

# Each case runs in a private mount namespace of its own.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
foreach(name e2e_runc_test e2e_docker_test)
  zorv_blackbox_test(blackbox_${name} ${PROJECT_SOURCE_DIR}/tests/blackbox/${name}.cpp
    LABELS e2e LIBS zorv_e2e_support)
endforeach()
