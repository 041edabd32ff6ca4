# SPDX-License-Identifier: MIT
# Removes what `cmake --install` put in place, as the build's install_manifest.txt lists
# it (under the same DESTDIR, when one is set), and the folder of the program's own
# modules once it is empty. The uninstall target runs it: cmake -DMANIFEST=<file> -P Uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "Nothing to uninstall: no ${MANIFEST} (cmake --install writes it)")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(path IN LISTS installed)
  set(path "$ENV{DESTDIR}${path}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    message(STATUS "Removing ${path}")
    file(REMOVE "${path}")
  endif()
  if(path MATCHES "/libhorvane-http\\.so$")
    get_filename_component(modules "${path}" DIRECTORY)
  endif()
endforeach()
if(modules AND IS_DIRECTORY "${modules}")
  file(GLOB left "${modules}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${modules}")
  endif()
endif()
