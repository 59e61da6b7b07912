# The README's first command, run against this build: the whole system in a private namespace.
add_test(NAME demo COMMAND ${PROJECT_SOURCE_DIR}/scripts/demo.sh --prebuilt ${PROJECT_BINARY_DIR})
set_tests_properties(demo PROPERTIES LABELS "demo;root" TIMEOUT 300)
