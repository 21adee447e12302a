# The per-address self-serve count: take with 100,000 keys held next to an
# empty table, and the whole-table sweep the newest-time order replaces.
korvel_bench(core_selfserve SOURCES ${PROJECT_SOURCE_DIR}/bench/core_selfserve_bench.cc
             DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core)
