# The tech mint end to end (its three transactions and the real `korvel
# signer`) next to the bare IssueTechCert through the same signer, in one
# run; swtpm and the scratch cluster (KORVEL_TEST_PG) at run time.
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_techmint SOURCES ${PROJECT_SOURCE_DIR}/bench/core_techmint_bench.cc
               DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core_org korvel_core korvel_signer_testing
                    korvel_signer_tpm_testing korvel_auth_testing korvel_protocol_testing
                    korvel_store_testing
               LIBS fmt::fmt)
endif()
