# eachOrg with a one-row read over 1,000 orgs next to the bare libpq loop of
# the same transactions on one connection, against the scratch cluster
# (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(jobs_eachorg SOURCES ${PROJECT_SOURCE_DIR}/bench/jobs_eachorg_bench.cc
               DEPS korvel_jobs korvel_core korvel_store_testing
               LIBS PostgreSQL::PostgreSQL fmt::fmt)
endif()
