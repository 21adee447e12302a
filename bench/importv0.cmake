# The predecessor import: Import of a generated 2,000-device export through
# the real `korvel signer` next to the same rows as plain INSERTs, and
# RenderV1 of one imported device next to its projection's bare reads and
# the native render, and Verify with every served config next to yaml-cpp
# parsing those files; swtpm and the scratch cluster (KORVEL_TEST_PG) at run
# time.
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(importv0 SOURCES ${PROJECT_SOURCE_DIR}/bench/importv0_bench.cc
                                ${PROJECT_SOURCE_DIR}/bench/core_signer.cc
               DEPS korvel_importv0 korvel_importv0_testing korvel_core_docs korvel_core_edge
                    korvel_core_fleet korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core_org korvel_core
                    korvel_signer_testing korvel_signer_tpm_testing korvel_protocol_testing
                    korvel_store_testing
               LIBS fmt::fmt yaml-cpp)
endif()
