# Helpers that keep every module's CMakeLists.txt to a few lines.

# vlm_module(<name> SOURCES <files...> DEPS <targets...> [PRIVATE_DEPS <targets...>])
# Builds the static library vlm_<name>; headers are included as "<module>/<file>.h".
function(vlm_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vlm_${name} STATIC ${ARG_SOURCES})
  target_include_directories(vlm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vlm_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# vlm_test(<name> LABEL <unit|integration|e2e> SOURCES <files...> DEPS <targets...>)
# One GoogleTest binary; each test case becomes its own CTest test carrying the label.
function(vlm_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VLM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VLM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# vlm_bench(<name> SOURCES <files...> DEPS <targets...>)
function(vlm_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
