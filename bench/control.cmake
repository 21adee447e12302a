# The running control role: an operator read verb over the admin socket next
# to a bare local-socket request, and the start-up next to `korvel version`,
# against the scratch cluster (KORVEL_TEST_PG) and the real signer.
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(control SOURCES ${PROJECT_SOURCE_DIR}/bench/control_bench.cc
               DEPS korvel_control korvel_signer_testing korvel_store_testing korvel_net)
endif()
