# Black-box tests of the gate binary against recording stub tools.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)

# Static, so a run costs the tool's own start and not the dynamic loader's.
add_executable(gbb_stub_tool ${PROJECT_SOURCE_DIR}/tests/helpers/gbb_stub_tool.cpp)
zorv_target_defaults(gbb_stub_tool)
# A stand-in, not code under test: no sanitizer, so it also links statically in those builds.
target_compile_options(gbb_stub_tool PRIVATE -fno-sanitize=all)
target_link_options(gbb_stub_tool PRIVATE -fno-sanitize=all -static)

add_library(gbb_gate_kit STATIC ${PROJECT_SOURCE_DIR}/tests/helpers/gbb_gate.cpp)
zorv_target_defaults(gbb_gate_kit)
target_link_libraries(gbb_gate_kit PUBLIC zorv_testkit)
target_compile_definitions(gbb_gate_kit PRIVATE GBB_STUB_TOOL="$<TARGET_FILE:gbb_stub_tool>")
add_dependencies(gbb_gate_kit gbb_stub_tool)

zorv_blackbox_test(blackbox_gate_stream ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_stream_test.cpp
  LIBS gbb_gate_kit LABELS gate)
zorv_blackbox_test(blackbox_gate_internal ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_internal_test.cpp
  LIBS gbb_gate_kit LABELS gate)
# Cases that wait out a real 30-second limit; they run in parallel with everything else.
zorv_blackbox_test(blackbox_gate_limits ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_limits_test.cpp
  LIBS gbb_gate_kit LABELS "gate;slow")
# Tenants that try to take the gate down or to reach each other's lines.
zorv_blackbox_test(blackbox_gate_hostile ${PROJECT_SOURCE_DIR}/tests/blackbox/gate_hostile_test.cpp
  LIBS gbb_gate_kit LABELS gate)
