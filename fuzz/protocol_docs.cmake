# libFuzzer targets for the trust-document reader and the home record readers.
foreach(t trust home)
  add_executable(korvel_${t}_fuzz ${PROJECT_SOURCE_DIR}/fuzz/${t}_fuzz.cc
                 ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
  target_compile_options(korvel_${t}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(korvel_${t}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(korvel_${t}_fuzz PRIVATE korvel_protocol)
endforeach()
