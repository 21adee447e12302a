# Needs the swtpm fixture and the test database helpers, built with the tests.
if(KORVEL_TESTS)
  korvel_bench(signer_trust SOURCES ${PROJECT_SOURCE_DIR}/bench/signer_trust_bench.cc
    DEPS korvel_signer_trust korvel_signer korvel_signer_envelope korvel_signer_tpm_testing
         korvel_signer_escrow korvel_store_testing korvel_crypto)
endif()
