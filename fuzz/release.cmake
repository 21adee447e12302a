# libFuzzer target for the release files' readers and the Ignition check.
add_executable(korvel_release_fuzz ${PROJECT_SOURCE_DIR}/fuzz/release_fuzz.cc
               ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
target_compile_options(korvel_release_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(korvel_release_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(korvel_release_fuzz PRIVATE korvel_releasemanifest korvel_edge_ignition)
