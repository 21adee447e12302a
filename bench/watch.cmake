# 10,000 held watches of one org against a device API server in a process of
# its own (the helper below: the scratch cluster, KORVEL_TEST_PG, and the real
# signer), the clients here.
if(KORVEL_TESTS AND TARGET korvel_signer_testing AND TARGET korvel_store_testing)
  add_executable(korvel_watch_bench_server ${PROJECT_SOURCE_DIR}/bench/watch_bench_server.cc)
  target_link_libraries(korvel_watch_bench_server PRIVATE korvel_deviceapi korvel_signer_testing
                                                          korvel_store_testing ${KORVEL_ALLOCATOR})
  _korvel_compile_as(korvel_watch_bench_server TRUE)
  korvel_bench(watch SOURCES ${PROJECT_SOURCE_DIR}/bench/watch_bench.cc
               DEPS korvel_deviceapi korvel_protocol_testing korvel_store korvel_core)
  target_compile_definitions(korvel_watch_bench PRIVATE
    KORVEL_WATCH_SERVER="$<TARGET_FILE:korvel_watch_bench_server>")
  add_dependencies(korvel_watch_bench korvel_watch_bench_server)
endif()
