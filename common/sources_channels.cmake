# Channel database reader: MyTheatre's channels.mdb through ODBC and the Microsoft Access driver
# on Windows, through mdbtools' libmdb on Linux.
list(APPEND QM_COMMON_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_database.cpp)
if(WIN32)
  list(APPEND QM_COMMON_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_database_odbc.cpp)
  list(APPEND QM_COMMON_LIBS odbc32)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    include(${CMAKE_CURRENT_SOURCE_DIR}/access_driver_standin.cmake)
  endif()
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
