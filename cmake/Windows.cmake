# SPDX-License-Identifier: MIT
# What the Windows build (mingw-w64, cmake/mingw-w64-x86_64.cmake) compiles and links
# with: the Win32 API's definitions and the programs' static runtime, and the resource
# compiler. The top-level CMakeLists.txt includes it where it chooses the platform; the
# sources are each folder's (sync/ and settings/ as on Linux, platform/win32/,
# http/win32/, ui/win32/ and app/win32/). No Qt. scripts/build-windows.sh builds it;
# scripts/test-windows.sh runs its tests under Wine.
enable_language(RC)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# The programs run alone: the C++ runtime, libgcc and winpthread linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

# What the build fixes takes the same template as on Linux. Nothing is loaded as a
# module on Windows: WinINet is the system's own.
set(HORVANE_MODULE_DIR ".")
