# Cross-compiles the Windows programs with Debian's mingw-w64 (the POSIX thread variant, which has
# std::thread and std::mutex) and runs the Windows test programs through Wine.
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# scripts/test-windows.sh configures, builds and runs every Windows test this way, inside one Wine
# session with a virtual display; run ctest in such a build folder through that script.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QD_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QD_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QD_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QD_MINGW_TRIPLE}-windres)

# Everything linked in, so that the programs need no DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs (CTest, try_run) run through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)

set(CMAKE_FIND_ROOT_PATH /usr/${QD_MINGW_TRIPLE})
# Host programs (python3) are found on the host; headers and libraries only for the target.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
