# SPDX-License-Identifier: MIT
# The Windows build (mingw-w64, cmake/mingw-w64-x86_64.cmake): the core of sync/ and
# settings/ as on Linux, the Win32 back ends of platform/win32/, the window layer of
# ui/win32/ on the system's own dialog manager, and the start-up of app/win32/. No Qt.
# scripts/build-windows.sh builds it; scripts/test-windows.sh runs its tests under Wine.
enable_language(RC)

add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
# The programs run alone: the C++ runtime, libgcc and winpthread linked in.
add_link_options(-static -static-libgcc -static-libstdc++)

# What the build fixes, from the same template as on Linux. Nothing is loaded as a
# module on Windows: WinINet is the system's own.
set(HORVANE_MODULE_DIR ".")
add_subdirectory(buildconfig)

# The core, unchanged: every source of sync/ and settings/ but the Linux program's lazy
# opening of its HTTP module on the first fetch, which Windows has no use for; it and
# the module's entry are still compiled below, so that they keep building here. The
# time page source over the HTTP verbs is the Linux module's too; WinINet gives the verbs
# (http/win32/, beside libcurl's exchange).
file(GLOB HORVANE_WIN_CORE_SOURCES CONFIGURE_DEPENDS sync/*.cpp settings/*.cpp)
list(REMOVE_ITEM HORVANE_WIN_CORE_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync/LazyTimePageSource.cpp)
set(HORVANE_MODULE_LOADING http/HttpTimePageModule.cpp sync/LazyTimePageSource.cpp)
file(GLOB HORVANE_WIN_PLATFORM_SOURCES CONFIGURE_DEPENDS platform/win32/*.cpp)
add_library(horvane_core STATIC ${HORVANE_WIN_CORE_SOURCES} ${HORVANE_WIN_PLATFORM_SOURCES}
  http/HttpTimePageSource.cpp http/win32/WinInternet.cpp)
target_include_directories(horvane_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_options(horvane_core PUBLIC -Wall -Wextra)
target_link_libraries(horvane_core PUBLIC horvane_buildconfig wininet advapi32)
add_library(horvane_module_loading_check OBJECT ${HORVANE_MODULE_LOADING})
target_include_directories(horvane_module_loading_check PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
# The Linux module's entry marks its one exported symbol; a PE file has no such mark.
target_compile_options(horvane_module_loading_check PRIVATE -Wno-attributes)

add_subdirectory(ui/win32)
add_subdirectory(installer)
add_subdirectory(bench/win32)

if(HORVANE_TESTS)
  enable_testing()
  add_subdirectory(tests/win32)
endif()
