# libFuzzer target for the checks of the self-serve levers: the range and
# the note an operator gives.
add_executable(korvel_selfserve_fuzz ${PROJECT_SOURCE_DIR}/fuzz/selfserve_fuzz.cc
               ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
target_compile_options(korvel_selfserve_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(korvel_selfserve_fuzz PRIVATE -fsanitize=fuzzer)
target_link_libraries(korvel_selfserve_fuzz PRIVATE korvel_core_people)
