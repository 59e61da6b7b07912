# Manual pages: scdoc sources under packaging/man, turned into roff and compressed the way
# Debian ships them (gzip -9n: no name or time stamp, so the package is reproducible).
include(GNUInstallDirs)
find_program(ZORV_SCDOC scdoc)
if(NOT ZORV_SCDOC)
  message(FATAL_ERROR "scdoc not found: scripts/setup.sh installs it (the manual pages are built from scdoc sources)")
endif()
set(ZORV_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(ZORV_MAN_PAGES)
foreach(page zorv-config-gate.8 zorv-oci-shim.8)
  set(src ${PROJECT_SOURCE_DIR}/packaging/man/${page}.scd)
  add_custom_command(
    OUTPUT ${ZORV_MAN_DIR}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZORV_MAN_DIR}
    COMMAND ${ZORV_SCDOC} < ${src} > ${ZORV_MAN_DIR}/${page}
    COMMAND gzip -9nf ${ZORV_MAN_DIR}/${page}
    DEPENDS ${src}
    COMMENT "manual page ${page}"
    VERBATIM)
  list(APPEND ZORV_MAN_PAGES ${ZORV_MAN_DIR}/${page}.gz)
endforeach()
add_custom_target(zorv_man_pages ALL DEPENDS ${ZORV_MAN_PAGES})
add_dependencies(zorv_installed zorv_man_pages)
install(FILES ${ZORV_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
