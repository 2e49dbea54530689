# Cross build for 64-bit Windows; tests run under wine64 in a Wine prefix inside the build
# folder (never the user's ~/.wine). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-x86_64.cmake
set(QM_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QM_WINE64 /usr/lib/wine/wine64 CACHE FILEPATH "wine64 that runs the x86_64 tests")
# Without WINEDLLOVERRIDES a fresh prefix would offer to install Mono and Gecko.
set(CMAKE_CROSSCOMPILING_EMULATOR
    env WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix WINEDEBUG=-all
        WINEDLLOVERRIDES=mscoree,mshtml= ${QM_WINE64})
