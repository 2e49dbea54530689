# Log writer, log file thread, registry functions and settings.
list(APPEND QM_COMMON_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/log_writer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/log_file_thread.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/registry_functions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/lib_settings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/mt_settings.cpp)

qm_add_gtest(common_foundation_test LABEL common
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/log_writer_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/log_file_thread_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/settings_test.cpp
  LIBS qmcommon qmtestfixtures)

if(QM_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(log_format_bench ${CMAKE_SOURCE_DIR}/bench/log_format_bench.cpp)
  target_link_libraries(log_format_bench PRIVATE qmcommon benchmark::benchmark)
endif()
