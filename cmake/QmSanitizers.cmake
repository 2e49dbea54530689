# QM_SANITIZE: "address,undefined" or "thread".
if(QM_SANITIZE)
  add_compile_options(-fsanitize=${QM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QM_SANITIZE})
  add_compile_definitions(QM_SANITIZER_BUILD=1)
endif()
