# Bug intake at control: 8 orgs submitting 43 KB reports at once on the
# scratch cluster (KORVEL_TEST_PG), next to the re-scan alone on 8 threads.
if(TARGET korvel_store_testing)
  korvel_bench(bugintake SOURCES ${PROJECT_SOURCE_DIR}/bench/bugintake_bench.cc
               DEPS korvel_core_bugs korvel_bugreport korvel_core korvel_store_testing)
endif()
