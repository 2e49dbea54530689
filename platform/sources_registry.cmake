# Read-only HKEY_LOCAL_MACHINE over a registry export file.
list(APPEND QM_PLATFORM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/registry_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/registry_posix.cpp)

qm_add_gtest(platform_registry_test LABEL platform
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/registry_test.cpp
  LIBS qmplatform)

qm_add_fuzzer(registry_file_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/registry_file_fuzz.cpp
  LIBS qmplatform)
