# The org purge against the bare deletes of the same rows (KORVEL_TEST_PG);
# needs the store's test databases, built with the tests.
if(KORVEL_TESTS)
  korvel_bench(core_purge SOURCES ${PROJECT_SOURCE_DIR}/bench/core_purge_bench.cc
               DEPS korvel_core_org korvel_store_testing LIBS fmt::fmt)
endif()
