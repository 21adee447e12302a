# The listed check of the policy model's tag writes next to one bare read of
# the org's tag list, against the scratch cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_netpolicy SOURCES ${PROJECT_SOURCE_DIR}/bench/core_netpolicy_bench.cc
               DEPS korvel_core_fleet korvel_core korvel_store_testing)
endif()
