# The federation check of one request next to its two bare signature checks,
# and one grant document delivered between two real control processes next
# to the bare signing, and the grant list through the admin API next to the
# engine's List, and HomeApproval from a kept answer next to its bare reads
# and a cold ask next to the bare SignHomeApproval, against the scratch
# cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(grants SOURCES ${PROJECT_SOURCE_DIR}/bench/grants_bench.cc
               DEPS korvel_grants korvel_adminapi korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_fedtrust korvel_control korvel_core_registry_testing korvel_signer_testing
                    korvel_signer_trust korvel_store_testing korvel_auth_testing korvel_net)
endif()
