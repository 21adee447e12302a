# "set" writes through the DNS publish API's handler next to bare PATCHes
# of the same record sets, against a real PowerDNS and the scratch cluster
# (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(dnsauth SOURCES ${PROJECT_SOURCE_DIR}/bench/dnsauth_bench.cc
               DEPS korvel_dnsauth korvel_dnsauth_testing korvel_registry_testing
                    korvel_protocol_testing korvel_store_testing)
endif()
