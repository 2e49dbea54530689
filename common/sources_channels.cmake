# Channel database reader: MyTheatre's channels.mdb through mdbtools' libmdb.
pkg_check_modules(QM_LIBMDB REQUIRED IMPORTED_TARGET libmdb)

list(APPEND QM_COMMON_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/channel_database.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/jet_image_check.cpp)
list(APPEND QM_COMMON_LIBS PkgConfig::QM_LIBMDB)

qm_add_gtest(common_channels_test LABEL common
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_database_test.cpp
  LIBS qmcommon)
# The tests write their databases with mdbgen at run time.
add_dependencies(common_channels_test mdbgen)

qm_add_fuzzer(mdb_reader_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/mdb_reader_fuzz.cpp LIBS qmcommon)
