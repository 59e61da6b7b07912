# Black-box tests of zorv-oci-shim: the real binary in a private namespace per test case, with a
# recording stand-in for runc and the resolve tool.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)

file(GLOB ZORV_SHIM_BLACKBOX CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/blackbox/shim_*_test.cpp)
foreach(src ${ZORV_SHIM_BLACKBOX})
  get_filename_component(name ${src} NAME_WE)
  set(labels shim)
  # A test that waits out the resolver's real deadline.
  if(name STREQUAL "shim_slow_test")
    list(APPEND labels slow)
  endif()
  zorv_blackbox_test(blackbox_${name} ${src} LABELS ${labels})
  add_dependencies(blackbox_${name} zorv-oci-shim zorv_runtime_recorder)
  target_compile_definitions(blackbox_${name} PRIVATE
    ZORV_SHIM_BINARY="$<TARGET_FILE:zorv-oci-shim>"
    ZORV_RUNTIME_RECORDER="$<TARGET_FILE:zorv_runtime_recorder>")
endforeach()
