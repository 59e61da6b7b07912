# libFuzzer targets for the parsers of outside input. They need clang's fuzzer runtime, so they
# are compiled by clang++ directly, whatever compiler builds the rest; without clang++ there
# are simply no fuzz targets and no fuzz tests.
find_program(ZORV_CLANGXX NAMES clang++ clang++-14)
if(ZORV_CLANGXX)
  set(ZORV_FUZZ_FLAGS -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
      -fno-sanitize-recover=all -Wall -Wextra -Werror -I${PROJECT_SOURCE_DIR})
  set(ZORV_FUZZ_DIR ${PROJECT_BINARY_DIR}/fuzz)
  file(MAKE_DIRECTORY ${ZORV_FUZZ_DIR})
  file(GLOB ZORV_JSON_SRC CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/json*.cpp)
  file(GLOB ZORV_JSON_DEPS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/common/json*.hpp
       ${PROJECT_SOURCE_DIR}/common/json*.inc ${PROJECT_SOURCE_DIR}/tests/fuzz/*.hpp)

  # zorv_fuzz_target(name source...) builds ${ZORV_FUZZ_DIR}/name and registers a short run
  # over tests/fuzz/corpus/name; new inputs go to a scratch directory in the build tree, never
  # into the seed corpus.
  function(zorv_fuzz_target name)
    set(exe ${ZORV_FUZZ_DIR}/${name})
    add_custom_command(OUTPUT ${exe}
      COMMAND ${ZORV_CLANGXX} ${ZORV_FUZZ_FLAGS} ${ARGN} -o ${exe}
      DEPENDS ${ARGN} ${ZORV_JSON_DEPS}
      COMMENT "Building fuzz target ${name}" VERBATIM)
    add_custom_target(fuzz_${name} ALL DEPENDS ${exe})
    # The scratch directory starts empty on every run, so each run does the same work.
    set(found ${ZORV_FUZZ_DIR}/${name}.found)
    add_test(NAME fuzz.${name}
      COMMAND sh -c "rm -rf \"$1\" && mkdir -p \"$1\" && shift && exec \"$@\"" sh ${found}
              ${exe} -runs=100000 -seed=1 -max_len=4096 -timeout=10
              -dict=${PROJECT_SOURCE_DIR}/tests/fuzz/json.dict
              ${found} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 120)
  endfunction()

  zorv_fuzz_target(json_read ${PROJECT_SOURCE_DIR}/tests/fuzz/json_read_fuzz.cpp ${ZORV_JSON_SRC})
  zorv_fuzz_target(json_compact ${PROJECT_SOURCE_DIR}/tests/fuzz/json_compact_fuzz.cpp ${ZORV_JSON_SRC})
endif()
