# SPDX-License-Identifier: MIT
# The fuzz targets: every fuzz/fuzz-<thing>.cpp holds one LLVMFuzzerTestOneInput, and
# tests/fuzz/fuzz-<thing>/ its seeds and every input that ever broke it. Included by
# the fuzz build (libFuzzer) and by the tests (the replay of those inputs), so that
# both see the same targets with the same libraries.

file(GLOB HORVANE_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz-*.cpp)

# What each target's parser is in, by the target's name: the stamp's cut and the
# registry's text in the core, the request's reading and judgement and the whole
# service's answer to raw bytes in the service, the answer's callbacks in the HTTP
# client (alone, and with the page they make into SET's estimate), the dialog
# template's reader in the windows' library (its types are Qt Widgets').
set(HORVANE_FUZZ_LINK_fuzz-dialog-template horvane_ui)
set(HORVANE_FUZZ_LINK_fuzz-exchange-estimate horvane_http)
set(HORVANE_FUZZ_LINK_fuzz-http-client horvane_http)
set(HORVANE_FUZZ_LINK_fuzz-http-request horvane_timed_lib)
set(HORVANE_FUZZ_LINK_fuzz-proxy-header horvane_timed_lib)
set(HORVANE_FUZZ_LINK_fuzz-registry-hive horvane_core)
set(HORVANE_FUZZ_LINK_fuzz-time-page horvane_core)
set(HORVANE_FUZZ_LINK_fuzz-time-request horvane_timed_lib)
set(HORVANE_FUZZ_LINK_fuzz-time-service horvane_timed_lib)

# Links `program`, built from the source of the target `name`, to that target's parser.
function(horvane_link_fuzz_target program name)
  if(NOT DEFINED HORVANE_FUZZ_LINK_${name})
    message(FATAL_ERROR "fuzz/${name}.cpp: name its library in fuzz/FuzzTargets.cmake")
  endif()
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${program} PRIVATE ${HORVANE_FUZZ_LINK_${name}})
endfunction()
