# The BDA converter and its processor base, included by this folder's CMakeLists.txt before the
# qmts library and the ts_test binary are created.
list(APPEND QM_TS_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/processor_base.cpp
  ${CMAKE_CURRENT_LIST_DIR}/radio_pacer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/converter_hub_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bda_converter.cpp)
list(APPEND QM_TS_TEST_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/bda_converter_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/converter_test_support.cpp)
# The tests drive the converter through the real filter hub.
list(APPEND QM_TS_TEST_LIBS qmcore)
# The media tests make their input with ffmpeg and read the output with ffprobe.
list(APPEND QM_TS_LINUX_TEST_SOURCES ${CMAKE_CURRENT_LIST_DIR}/bda_converter_media_test.cpp)

if(QM_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(converter_bench ${CMAKE_SOURCE_DIR}/bench/converter_bench.cpp
    ${CMAKE_CURRENT_LIST_DIR}/converter_test_support.cpp)
  target_link_libraries(converter_bench PRIVATE qmts qmcore benchmark::benchmark)
  target_compile_definitions(converter_bench PRIVATE QM_REAL_TESTDATA="${QM_REAL_TESTDATA}")
endif()

qm_add_fuzzer(bda_converter_fuzz SOURCES ${CMAKE_SOURCE_DIR}/fuzz/bda_converter_fuzz.cpp
  LIBS qmts qmcore)
