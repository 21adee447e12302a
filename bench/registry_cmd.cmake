# `korvel registry verify` against the loopback registry holding 10,000
# entries (a statement GET per entry) next to the fold of the same log in
# memory, in the same run.
if(KORVEL_TESTS)
  korvel_bench(registry_cmd SOURCES ${PROJECT_SOURCE_DIR}/bench/registry_cmd_bench.cc
               DEPS korvel_cli korvel_core_registry_testing korvel_registry_testing korvel_registry)
endif()
