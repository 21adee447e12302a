# Rendering and sealing a machine's documents: RenderDevice next to its bare
# reads, an org-wide wave, and SealDocs next to the bare fingerprint and
# signature, through the real `korvel signer`; swtpm and the scratch cluster
# (KORVEL_TEST_PG) at run time.
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_docs SOURCES ${PROJECT_SOURCE_DIR}/bench/core_docs_bench.cc
                                 ${PROJECT_SOURCE_DIR}/bench/core_signer.cc
               DEPS korvel_core_docs korvel_core_edge korvel_core_fleet korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity
                    korvel_core_org korvel_core korvel_signer_testing korvel_signer_tpm_testing
                    korvel_protocol_testing korvel_store_testing
               LIBS fmt::fmt)
endif()
