# Frequency map file and channel map model.
list(APPEND QM_COMMON_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/freq_map_file.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/channel_map_model.cpp)
