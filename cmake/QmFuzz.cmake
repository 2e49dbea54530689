# qm_add_fuzzer(<name> SOURCES ... LIBS ...)
# A libFuzzer target (LLVMFuzzerTestOneInput). With QM_FUZZ=ON (clang) it links libFuzzer;
# otherwise it links a small driver that runs every file or folder given on the command line
# once, so each target is built, and can replay a corpus, in every build.
# Without QM_FUZZ each target also gets a test, fuzz_replay_<name> (label "fuzz"), that runs it
# over its seed corpus; the fixture test fuzz_corpus (fuzz/CMakeLists.txt) builds the corpora
# with scripts/fuzz-corpus into QM_FUZZ_CORPUS_DIR first.
# With QM_FUZZ=ON every target gets coverage instrumentation, so that libFuzzer also sees the
# code under test in the libraries, not only the target's own file.
set(QM_FUZZ_CORPUS_DIR "${CMAKE_BINARY_DIR}/fuzz-corpus")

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
    add_test(NAME fuzz_replay_${name} COMMAND ${name} ${QM_FUZZ_CORPUS_DIR}/${name})
    set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS fuzz FIXTURES_REQUIRED fuzz_corpus)
  endif()
endfunction()
