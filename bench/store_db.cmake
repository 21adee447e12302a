# The generated query layer against bare libpq on the same statements
# (KORVEL_TEST_PG).
if(TARGET korvel_store_testing)
  korvel_bench(store_db SOURCES ${PROJECT_SOURCE_DIR}/bench/store_db_bench.cc
               DEPS korvel_store_db korvel_store_testing korvel_store
               LIBS PostgreSQL::PostgreSQL fmt::fmt)
endif()
