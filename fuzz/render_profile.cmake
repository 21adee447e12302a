# libFuzzer target for the reader of an imported org's stored predecessor
# policy; the profile library is instrumented so the fuzzer sees its coverage.
target_compile_options(korvel_render_profile PRIVATE -fsanitize=fuzzer-no-link)
add_executable(korvel_v0policy_fuzz ${PROJECT_SOURCE_DIR}/fuzz/v0policy_fuzz.cc
               ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
target_compile_options(korvel_v0policy_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(korvel_v0policy_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(korvel_v0policy_fuzz PRIVATE korvel_render_profile)
