# Helpers shared by every module's CMakeLists.txt.

# kh_module(NAME SOURCES ... DEPS ...): one static library per core module. Include paths are
# rooted at the project top, so code includes "core/common/buf/buffer.h". Module symbols are
# hidden: a shared library built from the modules (libVela.so) exports only what it marks.
function(kh_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  if(TARGET kh_pch AND NOT name STREQUAL "kh_pch")
    target_precompile_headers(${name} REUSE_FROM kh_pch)
  endif()
endfunction()

# kh_test(NAME SOURCES ... DEPS ... LABELS unit|net|peer [TIMEOUT s]): one GoogleTest binary
# registered with CTest. "net" tests need root and create their own network namespaces;
# "peer" tests talk to a real third-party server started by the test.
function(kh_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET kh_pch)
    target_precompile_headers(${name} REUSE_FROM kh_pch)
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    ENVIRONMENT "KH_SOURCE_DIR=${PROJECT_SOURCE_DIR};KH_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
