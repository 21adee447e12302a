# The issuance decision at check-in and the confirmation of an applied
# certificate, each next to one bare read of the certificates it rests on,
# against the scratch cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_fleet SOURCES ${PROJECT_SOURCE_DIR}/bench/core_fleet_bench.cc
               DEPS korvel_core_fleet korvel_core korvel_store_testing korvel_dadaze_cert_testing)
endif()
