# Session resolution next to a bare session read, against the scratch
# cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_session SOURCES ${PROJECT_SOURCE_DIR}/bench/core_session_bench.cc
               DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core korvel_store_testing)
endif()
