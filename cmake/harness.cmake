# The isolated black-box harness and its own test.
add_test(NAME harness.nsrun COMMAND ${PROJECT_SOURCE_DIR}/tests/kit/bin/nsrun_test.sh)
set_tests_properties(harness.nsrun PROPERTIES LABELS "harness;root")
