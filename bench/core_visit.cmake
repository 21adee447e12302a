# A second computer's first visit on the voucher road next to the bare sum
# of its three checks, with the home an instance of its own; swtpm and the
# scratch cluster (KORVEL_TEST_PG) at run time.
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_visit SOURCES ${PROJECT_SOURCE_DIR}/bench/core_visit_bench.cc
               DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core_org korvel_core korvel_fedtrust
                    korvel_auth_testing korvel_signer_testing korvel_signer_tpm_testing
                    korvel_protocol_testing korvel_store_testing
               LIBS fmt::fmt)
endif()
