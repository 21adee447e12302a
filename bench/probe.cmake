# One outside-probe pass over 200 orgs with a scripted probe runner next to
# a bare loop of one org transaction per org; the real `korvel signer`
# (swtpm) issues the probe certificates once, and the scratch cluster
# (KORVEL_TEST_PG) at run time.
if(KORVEL_TESTS AND TARGET korvel_signer_testing AND TARGET korvel_store_testing)
  korvel_bench(probe SOURCES ${PROJECT_SOURCE_DIR}/bench/probe_bench.cc
                             ${PROJECT_SOURCE_DIR}/bench/core_signer.cc
               DEPS korvel_edge_placement korvel_signer_testing korvel_signer_tpm_testing
                    korvel_store_testing korvel_core_edge korvel_core_fleet korvel_core_org
                    korvel_core
               LIBS fmt::fmt)
endif()
