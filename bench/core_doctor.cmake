# The fleet doctor and the convergence job's TrackDrift on an org of 2,000
# devices, each next to the bare list reads it runs, against the scratch
# cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_doctor SOURCES ${PROJECT_SOURCE_DIR}/bench/core_doctor_bench.cc
               DEPS korvel_core_fleet korvel_core korvel_store_testing)
endif()
