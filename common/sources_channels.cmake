# Channel database reader: MyTheatre's channels.mdb through ODBC and the Microsoft Access driver
# on Windows, through mdbtools' libmdb on Linux.
list(APPEND QM_COMMON_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_database.cpp)

# qm_channel_database_test(<name> LABEL <label> SOURCES ... LIBS ...): qm_add_gtest for a test
# program that writes channel databases with tests/support/channel_database_writer.h; on Windows
# its tests run with the Access driver stand-in's environment.
function(qm_channel_database_test name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LIBS" ${ARGN})
  get_property(env GLOBAL PROPERTY QM_CHANNEL_DATABASE_TEST_ENVIRONMENT)
  qm_add_gtest(${name} LABEL ${A_LABEL} SOURCES ${A_SOURCES} LIBS ${A_LIBS} qmtestfixtures
               ENVIRONMENT ${env})
  if(TARGET access_driver_standin)
    add_dependencies(${name} access_driver_standin)
  endif()
endfunction()
if(WIN32)
  list(APPEND QM_COMMON_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_database_odbc.cpp)
  list(APPEND QM_COMMON_LIBS odbc32)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    include(${CMAKE_CURRENT_SOURCE_DIR}/access_driver_standin.cmake)
  endif()
endif()

# The tests' channel database writer, read back through this system's reader.
qm_channel_database_test(common_channels_writer_test LABEL common
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_database_writer_test.cpp
  LIBS qmcommon)
if(WIN32)
  return()
endif()

pkg_check_modules(QM_LIBMDB REQUIRED IMPORTED_TARGET libmdb)
list(APPEND QM_COMMON_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/channel_database_libmdb.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/jet_image_check.cpp)
list(APPEND QM_COMMON_LIBS PkgConfig::QM_LIBMDB)

# The libmdb realisation's tests: its databases are written by mdbgen at run time.
qm_add_gtest(common_channels_test LABEL common
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_database_test.cpp
  LIBS qmcommon)
add_dependencies(common_channels_test mdbgen)

qm_add_fuzzer(mdb_reader_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/mdb_reader_fuzz.cpp LIBS qmcommon)
