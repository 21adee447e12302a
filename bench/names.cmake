# The TLS issuer's loop pass over an org of 1,000 current certificates next
# to the bare reads of the same rows, against the scratch cluster
# (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(names SOURCES ${PROJECT_SOURCE_DIR}/bench/names_bench.cc
               DEPS korvel_names korvel_core_docs korvel_core korvel_protocol korvel_store_testing
               LIBS fmt::fmt)
endif()
