# End-to-end tests with a real containerd (Debian's, driven through ctr): every case starts a
# containerd of its own inside its private mount namespace. Read after e2e.cmake (name order),
# whose support library and static helpers it builds on.
add_library(zorv_e2e_containerd STATIC ${PROJECT_SOURCE_DIR}/tests/helpers/e2e_containerd.cpp)
zorv_target_defaults(zorv_e2e_containerd)
target_link_libraries(zorv_e2e_containerd PUBLIC zorv_e2e_support)

include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)
zorv_blackbox_test(blackbox_e2e_containerd_test ${PROJECT_SOURCE_DIR}/tests/blackbox/e2e_containerd_test.cpp
  LABELS e2e containerd LIBS zorv_e2e_containerd)
target_compile_definitions(blackbox_e2e_containerd_test PRIVATE
  ZORV_E2E_CRI_CLIENT="${PROJECT_SOURCE_DIR}/tests/helpers/e2e_cri.py")
