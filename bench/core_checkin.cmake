# One gateway check-in's identity and address notes in one transaction, next
# to a bare transaction of the check-in counter's upsert alone, against the
# scratch cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_checkin SOURCES ${PROJECT_SOURCE_DIR}/bench/core_checkin_bench.cc
               DEPS korvel_core_fleet korvel_core korvel_store_testing)
endif()
