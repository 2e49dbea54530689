# Cross build for 32-bit Windows (the release that MyTheatre loads). 32-bit code cannot run on
# these machines, so this build is compiled, linked and checked (exports, imports, layouts) only.
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-i686.cmake
set(QM_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
set(CMAKE_SYSTEM_PROCESSOR i686)
