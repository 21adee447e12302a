# A home statement at the person's home next to the bare SignHomeStatement
# call through the same real `korvel signer`; swtpm and the scratch cluster
# (KORVEL_TEST_PG) at run time.
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_home SOURCES ${PROJECT_SOURCE_DIR}/bench/core_home_bench.cc
                                 ${PROJECT_SOURCE_DIR}/bench/core_signer.cc
               DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core_org korvel_core korvel_signer_testing
                    korvel_signer_tpm_testing korvel_protocol_testing korvel_store_testing
               LIBS fmt::fmt)
endif()
