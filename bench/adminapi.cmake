# A read verb over ShowOrg through the admin API's two listeners, next to
# the bare verification and core call, against the scratch cluster
# (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(adminapi SOURCES ${PROJECT_SOURCE_DIR}/bench/adminapi_bench.cc
               DEPS korvel_adminapi korvel_protocol_testing korvel_core_org korvel_core
                    korvel_store_testing)
endif()
