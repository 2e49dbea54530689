# The ODBC reader's test under Wine: Wine's odbc32 hands the calls to the machine's unixODBC
# (libodbc2), which loads the Access driver's stand-in (a Linux library built here with the host
# compiler, over Debian's SQLite ODBC driver, libsqliteodbc) through a private odbcinst.ini.
set(QM_SQLITE_ODBC_DRIVER /usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
    CACHE FILEPATH "SQLite ODBC driver behind the Access driver's stand-in")
set(QM_ODBC_DIR ${CMAKE_BINARY_DIR}/odbc)
set(standin ${QM_ODBC_DIR}/libqm_access_driver_standin.so)
find_program(QM_HOST_CC NAMES cc gcc DOC "the build machine's C compiler, for the stand-in")
if(EXISTS ${QM_SQLITE_ODBC_DRIVER} AND QM_HOST_CC)
  get_filename_component(sqlite_odbc_dir ${QM_SQLITE_ODBC_DRIVER} DIRECTORY)
  add_custom_command(OUTPUT ${standin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_ODBC_DIR}
    COMMAND ${QM_HOST_CC} -shared -fPIC -O1 -Wall -Wextra -Werror -o ${standin}
            ${CMAKE_CURRENT_SOURCE_DIR}/access_driver_standin.c
            -Wl,--no-as-needed ${QM_SQLITE_ODBC_DRIVER} -Wl,-rpath,${sqlite_odbc_dir} -ldl
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/access_driver_standin.c
    COMMENT "Access driver stand-in for the ODBC tests (host compiler)")
  add_custom_target(access_driver_standin ALL DEPENDS ${standin})
  file(WRITE ${QM_ODBC_DIR}/odbcinst.ini
       "[Microsoft Access Driver (*.mdb)]\nDescription=SQLite behind the Access driver's name, for tests\nDriver=${standin}\n")
  file(WRITE ${QM_ODBC_DIR}/odbc.ini "")
  set(odbc_env ODBCSYSINI=${QM_ODBC_DIR})
else()
  message(WARNING "The ODBC channel database test skips: ${QM_SQLITE_ODBC_DRIVER} or a host C "
                  "compiler is missing (run scripts/install-deps --windows)")
  set(odbc_env "")
endif()

# Test programs elsewhere that write their channel databases through the stand-in
# (tests/support/channel_database_writer.h) run with the same environment.
set_property(GLOBAL PROPERTY QM_CHANNEL_DATABASE_TEST_ENVIRONMENT "${odbc_env}")

qm_add_gtest(common_channels_odbc_test LABEL common
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/channel_database_odbc_test.cpp
  LIBS qmcommon
  ENVIRONMENT ${odbc_env})
if(TARGET access_driver_standin)
  add_dependencies(common_channels_odbc_test access_driver_standin)
endif()
