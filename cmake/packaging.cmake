# Checks of what the install rules and the package deliver.
add_test(NAME packaging.units COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/units_test.sh ${PROJECT_BINARY_DIR})
add_test(NAME packaging.deb COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/deb_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(packaging.units PROPERTIES LABELS "packaging;root")
set_tests_properties(packaging.deb PROPERTIES LABELS "packaging" RUN_SERIAL FALSE)
add_test(NAME packaging.deb_install COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/deb_install_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(packaging.deb_install PROPERTIES LABELS "packaging;root")
add_test(NAME packaging.without_systemd
         COMMAND ${PROJECT_SOURCE_DIR}/tests/packaging/without_systemd_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(packaging.without_systemd PROPERTIES LABELS "packaging;root")
