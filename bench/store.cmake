# Store runner overheads against the scratch cluster (KORVEL_TEST_PG).
if(TARGET korvel_store_testing)
  korvel_bench(store SOURCES ${PROJECT_SOURCE_DIR}/bench/store_bench.cc
               DEPS korvel_store korvel_store_testing)
endif()
