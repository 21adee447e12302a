# Needs the swtpm fixture and the store's test databases, built with the
# tests (KORVEL_TEST_PG at run time).
if(KORVEL_TESTS)
  korvel_bench(signer_issue SOURCES ${PROJECT_SOURCE_DIR}/bench/signer_issue_bench.cc
    DEPS korvel_signer_issue korvel_signer_envelope korvel_signer_tpm_testing korvel_signer_escrow
         korvel_store_testing korvel_dadaze_cert korvel_crypto
    LIBS fmt::fmt)
endif()
