# libFuzzer target for the TPM structure reader and the same-TPM check.
add_executable(korvel_tpm_fuzz ${PROJECT_SOURCE_DIR}/fuzz/tpm_fuzz.cc
               ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
target_compile_options(korvel_tpm_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(korvel_tpm_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(korvel_tpm_fuzz PRIVATE korvel_core_people)
