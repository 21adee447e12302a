# libFuzzer targets for the gateway documents' readers: the NAT64 document
# and the ruleset guard.
foreach(t nat64 nftguard)
  add_executable(korvel_${t}_fuzz ${PROJECT_SOURCE_DIR}/fuzz/${t}_fuzz.cc
                 ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
  target_compile_options(korvel_${t}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(korvel_${t}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(korvel_${t}_fuzz PRIVATE korvel_render_nft)
endforeach()
