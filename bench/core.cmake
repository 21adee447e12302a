# The audit chain's cost against the scratch cluster (KORVEL_TEST_PG).
if(TARGET korvel_store_testing)
  korvel_bench(core_audit SOURCES ${PROJECT_SOURCE_DIR}/bench/core_audit_bench.cc
               DEPS korvel_core korvel_store_testing)
endif()
