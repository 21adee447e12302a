# The membership guard at enrolment, which reads the org's tag world, next to
# one bare read of the org's devices, against the scratch cluster
# (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_membership SOURCES ${PROJECT_SOURCE_DIR}/bench/core_membership_bench.cc
               DEPS korvel_core_fleet korvel_core korvel_store_testing)
endif()
