# ThreadSanitizer build: GCC warns (as an error, under -Werror) that Asio's inlined fences are
# invisible to it. Asio's fences pair with its own atomics, which TSan does see, so the warning
# is dropped for every target; the gate's concurrency tests are what this build is for.
if(ZORV_SANITIZE STREQUAL "tsan")
  get_property(zorv_tsan_targets DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(tgt ${zorv_tsan_targets})
    get_target_property(kind ${tgt} TYPE)
    if(kind MATCHES "EXECUTABLE|LIBRARY")
      target_compile_options(${tgt} PRIVATE -Wno-tsan)
    endif()
  endforeach()
endif()
