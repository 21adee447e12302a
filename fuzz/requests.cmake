# libFuzzer target for the change request readers: text cleaning and the
# items hash.
add_executable(korvel_requests_fuzz ${PROJECT_SOURCE_DIR}/fuzz/requests_fuzz.cc
               ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
target_compile_options(korvel_requests_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(korvel_requests_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(korvel_requests_fuzz PRIVATE korvel_core_people ICU::uc)
