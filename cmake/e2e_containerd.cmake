# End-to-end tests with a real containerd (Debian's, driven through ctr): every case starts a
# containerd of its own inside its private mount namespace.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
zorv_blackbox_test(blackbox_e2e_containerd_test ${PROJECT_SOURCE_DIR}/tests/blackbox/e2e_containerd_test.cpp
  LABELS e2e containerd)
target_compile_definitions(blackbox_e2e_containerd_test PRIVATE
  ZORV_E2E_CRI_CLIENT="${PROJECT_SOURCE_DIR}/tests/kit/bin/cri_client.py")
