find_package(GTest REQUIRED)
include(GoogleTest)

# qm_add_gtest(<name> LABEL <label> SOURCES ... LIBS ...)
# One GoogleTest binary per folder, labelled by that folder.
function(qm_add_gtest name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    QM_REAL_TESTDATA="${QM_REAL_TESTDATA}"
    QM_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    QM_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} PROPERTIES LABELS ${A_LABEL} DISCOVERY_TIMEOUT 120)
endfunction()
