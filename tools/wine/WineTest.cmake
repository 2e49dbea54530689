# qm_add_wine_test(<name> LABEL <label> SCRIPT <file.py> [DEPENDS <target>...]): a test that drives
# the x86_64 build's Windows programs from Linux under wine64 (tools/wine/wine_session.py), with a
# Wine prefix of its own. Only where the build's programs can run (the x86_64 cross build with
# wine64); the i686 build skips it. The Linux build's end-to-end data (transponders and channel
# list) is QM_LINUX_E2E_DATA: scripts/test --windows builds it first and passes its folder.
find_package(Python3 COMPONENTS Interpreter)
set(QM_LINUX_E2E_DATA "${CMAKE_SOURCE_DIR}/build/tests/e2e/data" CACHE PATH
    "The Linux build's end-to-end data folder (target e2e_data), for the tests under Wine")

function(qm_add_wine_test name)
  cmake_parse_arguments(A "" "LABEL;SCRIPT" "DEPENDS" ${ARGN})
  if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    return()
  endif()
  if(NOT Python3_Interpreter_FOUND)
    message(WARNING "${name} is not run: python3 is missing (scripts/install-deps installs it)")
    return()
  endif()
  add_test(NAME ${name} COMMAND ${Python3_EXECUTABLE} ${A_SCRIPT})
  set(env
    QM_WIN_BIN=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    QM_WINE_PREFIX=${CMAKE_BINARY_DIR}/wineprefix
    QM_WINE_TESTS=${CMAKE_BINARY_DIR}/wine-tests
    QM_E2E_DATA=${QM_LINUX_E2E_DATA}
    QM_SOURCE_DIR=${CMAKE_SOURCE_DIR})
  if(EXISTS ${CMAKE_BINARY_DIR}/odbc/odbcinst.ini)
    list(APPEND env ODBCSYSINI=${CMAKE_BINARY_DIR}/odbc)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABEL}" SKIP_RETURN_CODE 77
                       ENVIRONMENT "${env}")
endfunction()
