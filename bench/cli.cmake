# The command-line client as child processes of the real `korvel` (help,
# version, an operator read verb) next to an in-process request on the same
# operator socket; the scratch cluster (KORVEL_TEST_PG) at run time.
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(cli SOURCES ${PROJECT_SOURCE_DIR}/bench/cli_bench.cc
               DEPS korvel_adminapi korvel_core korvel_store_testing)
endif()
