# A request key's counter step (acceptKey) next to the bare counter UPDATE
# it ends with, and the outside-local switch's step and ending next to a
# bare settings read and bare mint revokes, against the scratch cluster
# (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_access SOURCES ${PROJECT_SOURCE_DIR}/bench/core_access_bench.cc
               DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core korvel_protocol korvel_store_testing)
endif()
