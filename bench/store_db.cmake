# The query layer against bare libpq on the same statements (KORVEL_TEST_PG),
# with the executable's allocator, so the figures are the server's.
if(TARGET korvel_store_testing)
  korvel_bench(store_db SOURCES ${PROJECT_SOURCE_DIR}/bench/store_db_bench.cc
               DEPS korvel_store_db korvel_store_testing korvel_store
               LIBS PostgreSQL::PostgreSQL fmt::fmt)
endif()
