# Example programs beside the product: reference configuration tools, a consumer client and
# the demo's engine stand-in. They use none of the product's libraries.
function(zorv_example tgt src)
  add_executable(${tgt} ${src})
  target_compile_options(${tgt} PRIVATE ${ZORV_WARNINGS})
  target_include_directories(${tgt} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

zorv_example(zorv-config-resolve examples/tools/config_resolve.cpp)
zorv_example(zorv-config-set examples/tools/config_set.cpp)
zorv_example(zorv-demo-engine examples/demo/engine_standin.cpp)
set_target_properties(zorv-config-resolve zorv-config-set zorv-demo-engine
  PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/examples)

# The consumer runs inside arbitrary images (the demo's has no C library at all), so it is
# fully static and never carries a sanitizer runtime, whatever the build.
zorv_example(zorv-consumer examples/consumer/consumer.cpp)
set_target_properties(zorv-consumer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/examples)
if(ZORV_SANITIZE)
  target_compile_options(zorv-consumer PRIVATE -fno-sanitize=all)
  target_link_options(zorv-consumer PRIVATE -fno-sanitize=all)
endif()
target_link_options(zorv-consumer PRIVATE -static)

add_test(NAME examples.tools COMMAND ${PROJECT_SOURCE_DIR}/tests/kit/bin/nsrun -- ${PROJECT_SOURCE_DIR}/tests/examples/tools_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(examples.tools PROPERTIES LABELS "examples;root")
