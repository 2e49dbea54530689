# Text, formatting, code pages, paths, debugger output and the profile-section reader.
list(APPEND QM_PLATFORM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/text.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/format.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/code_page_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/paths_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/debug_output_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/profile_section.cpp)

qm_add_gtest(platform_text_test LABEL platform
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/text_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/format_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/code_page_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/code_page_real_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/paths_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/debug_output_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/profile_section_test.cpp
  LIBS qmplatform)

qm_add_fuzzer(profile_section_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/profile_section_fuzz.cpp LIBS qmplatform)
qm_add_fuzzer(text_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/text_fuzz.cpp LIBS qmplatform)
