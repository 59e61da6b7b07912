# Gate benchmarks: not tests. Run them as root, each in a namespace of its own:
#   cmake --build build --target bench_gate
# or one of them: tests/kit/bin/nsrun -- build/gate_stream_bench [--idle N] [--consumers N] [--streams N]
#   [--samples N] [--json FILE] [roundtrip|throughput|burst|idle]; scripts/bench-report.sh runs them all.
include(${CMAKE_CURRENT_LIST_DIR}/testkit.cmake)

add_executable(gate_bench_tool ${PROJECT_SOURCE_DIR}/bench/gate_bench_tool.cpp)
zorv_target_defaults(gate_bench_tool)
# A stand-in, not code under test: no sanitizer, so it also links statically in those builds.
target_compile_options(gate_bench_tool PRIVATE -fno-sanitize=all)
target_link_options(gate_bench_tool PRIVATE -fno-sanitize=all -static)

add_library(gate_bench_kit STATIC ${PROJECT_SOURCE_DIR}/tests/kit/gate_bench.cpp)
zorv_target_defaults(gate_bench_kit)
target_link_libraries(gate_bench_kit PUBLIC zorv_testkit)
target_compile_definitions(gate_bench_kit PRIVATE GBB_BENCH_TOOL="$<TARGET_FILE:gate_bench_tool>")
add_dependencies(gate_bench_kit gate_bench_tool zorv-config-gate)

foreach(bench gate_stream_bench gate_push_bench)
  add_executable(${bench} ${PROJECT_SOURCE_DIR}/bench/${bench}.cpp)
  zorv_target_defaults(${bench})
  target_link_libraries(${bench} PRIVATE gate_bench_kit)
endforeach()

# Each figure from a gate of its own, so that one measurement's leftovers (memory the gate has
# grown, pushes numbered) do not colour the next.
add_custom_target(bench_gate
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_stream_bench> roundtrip
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_stream_bench> throughput
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_stream_bench> burst
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_stream_bench> --idle 2000 roundtrip
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_stream_bench> --idle 2000 throughput
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_stream_bench> --idle 2000 burst
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_stream_bench> idle
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_push_bench> fanout
  COMMAND ${ZORV_TESTKIT_NSRUN} -- $<TARGET_FILE:gate_push_bench> sustained
  DEPENDS gate_stream_bench gate_push_bench
  USES_TERMINAL)
