# The fuzz targets: every fuzz/fuzz-<thing>.cpp holds one LLVMFuzzerTestOneInput, and
# tests/fuzz/fuzz-<thing>/ its seeds and every input that ever broke it. Included by
# the fuzz build (libFuzzer) and by the tests (the replay of those inputs), so that
# both see the same targets with the same libraries.

file(GLOB HORVANE_FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/fuzz-*.cpp)

# Links a program built from a target's source: the core with its HTTP side, the
# service and the windows' library, static all, so each takes only what it calls.
function(horvane_link_fuzz_target program)
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${program} PRIVATE horvane_http horvane_timed_lib horvane_ui)
endfunction()
