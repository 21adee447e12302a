# The late purge over 1,000 due tombstones against the scratch cluster
# (KORVEL_TEST_PG), in orgs per second.
if(KORVEL_TESTS)
  korvel_bench(core_purgelate SOURCES ${PROJECT_SOURCE_DIR}/bench/core_purgelate_bench.cc
               DEPS korvel_core_org korvel_store_testing LIBS fmt::fmt)
endif()
