# QM_SANITIZE: "address,undefined" or "thread".
# Every finding stops the program (-fno-sanitize-recover=all): a UBSan report fails its test
# like an ASan one instead of printing and carrying on.
if(QM_SANITIZE)
  add_compile_options(-fsanitize=${QM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QM_SANITIZE})
  add_compile_definitions(QM_SANITIZER_BUILD=1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's instrumentation makes -Wmaybe-uninitialized fire on library code it cannot follow
    # (std::regex's state moves in GCC 12); GCC's manual warns against sanitizers with -Werror
    # for this warning. Plain builds keep it.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-maybe-uninitialized>)
  endif()
endif()
