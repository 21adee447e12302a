# The same-TPM check next to the bare cryptography of the same proof.
korvel_bench(core_sametpm SOURCES ${PROJECT_SOURCE_DIR}/bench/core_sametpm_bench.cc
             DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity)
