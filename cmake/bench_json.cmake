# The JSON benchmark runs RapidJSON beside our codec, so it exists only where RapidJSON's
# headers do. Not a test: run build-*/json_bench by hand.
find_path(ZORV_RAPIDJSON_INCLUDE rapidjson/document.h)
if(ZORV_RAPIDJSON_INCLUDE)
  add_executable(json_bench ${PROJECT_SOURCE_DIR}/bench/json_bench.cpp)
  zorv_target_defaults(json_bench)
  target_include_directories(json_bench SYSTEM PRIVATE ${ZORV_RAPIDJSON_INCLUDE})
  target_link_libraries(json_bench PRIVATE zorv_common)
endif()
