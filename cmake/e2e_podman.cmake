# End-to-end tests with a real Podman (Debian's): each case starts a Podman store and API
# service of its own inside its private mount namespace, and the real gate asks that service.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
zorv_blackbox_test(blackbox_e2e_podman_test ${PROJECT_SOURCE_DIR}/tests/blackbox/e2e_podman_test.cpp
  LABELS e2e podman)
