# Check-ins of 1,000 active endpoints with unchanged documents through the
# device API on loopback and the real `korvel signer`, next to pgbench -N on
# the same cluster; swtpm and the scratch cluster (KORVEL_TEST_PG) at run
# time.
if(KORVEL_TESTS AND TARGET korvel_signer_testing AND TARGET korvel_store_testing)
  korvel_bench(deviceapi SOURCES ${PROJECT_SOURCE_DIR}/bench/deviceapi_bench.cc
                                 ${PROJECT_SOURCE_DIR}/bench/core_signer.cc
               DEPS korvel_deviceapi korvel_protocol_client korvel_protocol_testing korvel_signer_testing
                    korvel_signer_tpm_testing korvel_store_testing korvel_core_release korvel_core_fleet
                    korvel_core_org korvel_core
               LIBS fmt::fmt)
endif()
