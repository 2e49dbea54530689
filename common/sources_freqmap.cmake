# Frequency map file and channel map model.
list(APPEND QM_COMMON_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/freq_map_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/channel_map_model.cpp)

qm_add_gtest(common_freqmap_test LABEL common
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/freq_map_file_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/channel_map_model_test.cpp
  LIBS qmcommon)


qm_add_fuzzer(freq_map_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/freq_map_fuzz.cpp LIBS qmcommon)
