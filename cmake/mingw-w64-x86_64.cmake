# SPDX-License-Identifier: MIT
# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix thread model,
# whose libstdc++ has std::thread and std::mutex):
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(HORVANE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HORVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HORVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HORVANE_MINGW_TRIPLE}-windres)

# Libraries and headers come from the toolchain's own root only; programs (the host's
# tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${HORVANE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The Windows programs run on this machine under Wine (tests and benchmarks).
find_program(HORVANE_WINE wine)
if(HORVANE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HORVANE_WINE})
endif()
