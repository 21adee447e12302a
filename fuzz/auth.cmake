# libFuzzer targets for the token reader and the passkey readers. The auth
# library gets coverage instrumentation so the fuzzer sees its branches.
target_compile_options(korvel_auth PRIVATE -fsanitize=fuzzer-no-link)
add_executable(korvel_jwt_fuzz ${PROJECT_SOURCE_DIR}/fuzz/jwt_fuzz.cc ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
add_executable(korvel_authdata_fuzz ${PROJECT_SOURCE_DIR}/fuzz/authdata_fuzz.cc
               ${PROJECT_SOURCE_DIR}/fuzz/reached.cc)
foreach(t jwt authdata)
  target_compile_options(korvel_${t}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(korvel_${t}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(korvel_${t}_fuzz PRIVATE korvel_auth korvel_auth_testing)
endforeach()
