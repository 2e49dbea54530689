# qm_add_fuzzer(<name> SOURCES ... LIBS ...)
# A libFuzzer target (LLVMFuzzerTestOneInput). With QM_FUZZ=ON (clang) it links libFuzzer;
# otherwise it links a small driver that runs every file or folder given on the command line
# once, so each target is built, and can replay a corpus, in every build.
# With QM_FUZZ=ON every target gets coverage instrumentation, so that libFuzzer also sees the
# code under test in the libraries, not only the target's own file.
if(QM_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

function(qm_add_fuzzer name)
  # Fuzzing runs on Linux; the Windows build does not carry the targets.
  if(WIN32)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(QM_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/fuzz/standalone_main.cpp)
  endif()
endfunction()
