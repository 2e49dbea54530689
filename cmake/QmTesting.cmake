if(WIN32)
  # No GoogleTest library exists for MinGW: build it from the source Debian ships with
  # libgtest-dev, without the project's warning flags (they are not its authors' flags).
  set(QM_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest source for the Windows build")
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${QM_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    set_property(TARGET ${lib} PROPERTY COMPILE_OPTIONS "")
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# qm_add_gtest(<name> LABEL <label> SOURCES ... LIBS ... [ENVIRONMENT VAR=value ...])
# One GoogleTest binary per folder, labelled by that folder; ENVIRONMENT is set for its tests.
function(qm_add_gtest name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  # Under Wine the build machine's folders are seen through drive Z:.
  set(root "")
  set(testdata "${QM_REAL_TESTDATA}")
  if(WIN32 AND CMAKE_HOST_UNIX)
    set(root "Z:")
    if(testdata)
      set(testdata "Z:${testdata}")
    endif()
  endif()
  target_compile_definitions(${name} PRIVATE
    QM_REAL_TESTDATA="${testdata}"
    QM_BIN_DIR="${root}${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    QM_LIB_DIR="${root}${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    QM_SOURCE_DIR="${root}${CMAKE_SOURCE_DIR}"
    QM_EXE_SUFFIX="${CMAKE_EXECUTABLE_SUFFIX}")
  # A cross build without a way to run its programs (i686 Windows here) builds the tests only.
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  set(properties LABELS ${A_LABEL})
  if(A_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${A_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 120)
endfunction()
