# The prefix check every egress write runs, with 31 live prefixes and 50
# sites, next to the bare prefix rules on the same prefixes, against the
# scratch cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_egress SOURCES ${PROJECT_SOURCE_DIR}/bench/core_egress_bench.cc
               DEPS korvel_core_fleet korvel_policy_egress korvel_render_profile korvel_core
                    korvel_store_testing)
endif()
