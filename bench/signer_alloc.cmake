# Needs the swtpm fixture and the test database helpers, built with the tests.
if(KORVEL_TESTS)
  korvel_bench(signer_alloc SOURCES ${PROJECT_SOURCE_DIR}/bench/signer_alloc_bench.cc
    DEPS korvel_signer_allocator korvel_signer korvel_signer_envelope korvel_signer_tpm_testing
         korvel_signer_escrow korvel_registry_testing korvel_store_testing korvel_crypto)
endif()
