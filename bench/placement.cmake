# A steady placement pass over 1,000 orgs on 2 lighthouse hosts next to a
# bare per-org walk, and an edge host's placement document next to the bare
# placement read, against the scratch cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(placement SOURCES ${PROJECT_SOURCE_DIR}/bench/placement_bench.cc
               DEPS korvel_edge_placement korvel_core_edge korvel_core korvel_store_testing
               LIBS fmt::fmt)
endif()
