# Runs the real `korvel signer` through the test harness (swtpm, the
# store's test databases), built with the tests (KORVEL_TEST_PG at run time).
if(KORVEL_TESTS)
  korvel_bench(signer_mint SOURCES ${PROJECT_SOURCE_DIR}/bench/signer_mint_bench.cc
    DEPS korvel_signer_mint korvel_signer_issue korvel_signer_testing korvel_signer_tpm_testing
         korvel_auth_testing korvel_protocol_testing korvel_store_testing korvel_crypto
    LIBS fmt::fmt)
endif()
