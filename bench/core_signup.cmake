# Classic sign-ups over distinct invites with 1 and 8 threads, next to a
# bare passkey registration check, against the scratch cluster
# (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_signup SOURCES ${PROJECT_SOURCE_DIR}/bench/core_signup_bench.cc
               DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core korvel_auth_testing korvel_protocol_testing
                    korvel_store_testing)
endif()
