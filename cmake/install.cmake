# Install layout and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

install(TARGETS zorv-oci-shim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS zorv-config-gate RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})

# The unit names the daemon by its installed path, and the prefix is known only at install
# time (cpack installs under /usr whatever the build was configured with).
set(ZORV_UNIT_DIR lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/zorv-config-gate.socket DESTINATION ${ZORV_UNIT_DIR})
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/systemd/zorv-config-gate.service\" unit)
  string(REPLACE \"/usr/sbin/zorv-config-gate\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/zorv-config-gate\" unit \"\${unit}\")
  file(WRITE \"${PROJECT_BINARY_DIR}/packaging/zorv-config-gate.service\" \"\${unit}\")
  file(INSTALL \"${PROJECT_BINARY_DIR}/packaging/zorv-config-gate.service\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${ZORV_UNIT_DIR}\" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Debian keeps a package's changelog compressed, without a name or time stamp in the gzip header.
# The command makes its own directory: only Ninja creates the directories of custom outputs.
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog
  VERBATIM)
add_custom_target(zorv_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
# Everything the install rules take from the build tree, so that a build of this one target is
# enough to install (scripts/test.sh builds it with the default generator).
add_custom_target(zorv_installed)
add_dependencies(zorv_installed zorv-oci-shim zorv-config-gate zorv_changelog)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME zorv)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/docker/daemon.json DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The reference tools and the consumer ship as source only: a host brings its own tools.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME zorv)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "zorv maintainers <maintainers@zorv.example>")
# The licence text for the generators that show one; a Debian package names its licence in
# /usr/share/doc/zorv/copyright instead (packaging/debian/copyright), as it has no field for it.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configuration gate and OCI runtime shim for containers")
# Lines of the extended description stay under 80 columns, as Debian's tools show them.
set(CPACK_PACKAGE_DESCRIPTION "zorv-config-gate, a socket-activated daemon that attests containers and
answers their configuration requests, and zorv-oci-shim, an OCI runtime that
injects a container's configuration at create and replays it at exec before
handing over to runc.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debug symbols stay in the build tree; the package ships what dh_strip would.
set(CPACK_STRIP_FILES ON)
# runc is what the shim hands every invocation to; systemd activates the gate. The libraries
# the gate links (gRPC and protobuf for its containerd client among them) come from shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "runc, systemd")
# Any one of the engines the gate attests against.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "podman | containerd | docker.io")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
