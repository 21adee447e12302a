# libFuzzer target for the envelope parser and the strict JSON check. The
# protocol library itself is instrumented so the fuzzer sees its coverage.
target_compile_options(korvel_protocol PRIVATE -fsanitize=fuzzer-no-link)
add_executable(korvel_envelope_fuzz ${PROJECT_SOURCE_DIR}/fuzz/envelope_fuzz.cc
               ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
target_compile_options(korvel_envelope_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(korvel_envelope_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(korvel_envelope_fuzz PRIVATE korvel_protocol)
