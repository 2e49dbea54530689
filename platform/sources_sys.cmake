# System facilities: locks, events, threads, multimedia timers, named semaphore and section,
# processes, modules, global memory blocks and message windows.
list(APPEND QM_PLATFORM_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/last_error_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tick_count_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/manual_reset_event_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/thread_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/timer_service_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/flock_file_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/named_object_paths_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/named_semaphore_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/named_section_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/process_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/module_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/global_alloc_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/message_window_posix.cpp)

add_executable(platform_sys_test_helper ${CMAKE_CURRENT_SOURCE_DIR}/sys_test_helper.cpp)
target_link_libraries(platform_sys_test_helper PRIVATE qmplatform)
add_library(platform_sys_test_module MODULE ${CMAKE_CURRENT_SOURCE_DIR}/sys_test_module.cpp)

qm_add_gtest(platform_sys_test LABEL platform
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/sync_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/thread_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/timer_service_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/named_objects_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/process_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/module_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/message_window_test.cpp
  LIBS qmplatform)
add_dependencies(platform_sys_test platform_sys_test_helper platform_sys_test_module)

qm_add_fuzzer(command_line_fuzz
  SOURCES ${CMAKE_SOURCE_DIR}/fuzz/command_line_fuzz.cpp
  LIBS qmplatform)
