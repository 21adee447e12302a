# Needs the swtpm fixture, which is built with the tests.
if(KORVEL_TESTS)
  korvel_bench(signer SOURCES ${PROJECT_SOURCE_DIR}/bench/signer_bench.cc
    DEPS korvel_signer_envelope korvel_signer_tpm korvel_signer_tpm_testing korvel_signer_escrow korvel_crypto)
endif()
