# Two read verbs through the admin dispatcher (device list in both shapes,
# audit export of a full page), next to the bare core read plus encoding
# of the same answer, change requests, the zone record and tag membership,
# against the scratch cluster (KORVEL_TEST_PG).
if(KORVEL_TESTS AND TARGET korvel_store_testing)
  korvel_bench(adminverbs SOURCES ${PROJECT_SOURCE_DIR}/bench/adminverbs_bench.cc
               DEPS korvel_adminapi korvel_bridgeapi korvel_core_fleet korvel_core korvel_auditexport
                    korvel_devicejson korvel_store_testing)
endif()
