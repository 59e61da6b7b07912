# zorv-oci-shim runs in front of every runtime call, so it is linked static (and position
# independent, as the toolchain's default executables are): no dynamic loader and no shared
# library relocation on its start-up path. Its libraries are named by file so that the shared
# libfmt, which zorv_common hands on to the gate, stays off its link line; the shim's own code
# and the common files it uses do not need fmt.
if(NOT ZORV_SANITIZE)
  set_property(TARGET zorv-oci-shim PROPERTY LINK_LIBRARIES
    $<TARGET_FILE:zorv_shim> $<TARGET_FILE:zorv_common>)
  add_dependencies(zorv-oci-shim zorv_shim zorv_common)
  # In place of -static-libstdc++ -static-libgcc: the driver follows -static-libstdc++ with
  # -Bdynamic, which would bring the shared libc back.
  set_property(TARGET zorv-oci-shim PROPERTY LINK_OPTIONS -static-pie)
endif()
