# The isolated black-box harness and its own test.
set(ZORV_NSRUN ${PROJECT_SOURCE_DIR}/tests/helpers/nsrun)
add_test(NAME harness.nsrun COMMAND ${PROJECT_SOURCE_DIR}/tests/helpers/nsrun_test.sh)
set_tests_properties(harness.nsrun PROPERTIES LABELS "harness;root")
