# Sign-in with SSO over 1 and 10 candidate orgs, next to one bare OIDC
# verification plus a passkey check, against the scratch cluster
# (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(core_signin SOURCES ${PROJECT_SOURCE_DIR}/bench/core_signin_bench.cc
               DEPS korvel_core_entry korvel_core_home korvel_core_stepup korvel_core_access korvel_core_people korvel_core_identity korvel_core korvel_auth_testing korvel_protocol_testing
                    korvel_store_testing)
endif()
