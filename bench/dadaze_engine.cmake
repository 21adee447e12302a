korvel_bench(dadaze_engine SOURCES ${PROJECT_SOURCE_DIR}/bench/dadaze_engine_bench.cc
             DEPS korvel_dadaze_engine korvel_dadaze_engine_testing)
# The case over real tun devices runs two engine nodes in namespaces, and
# beside them two bare forwarders over tun devices of their own (the floor).
add_executable(korvel_dadaze_engine_floor ${PROJECT_SOURCE_DIR}/bench/dadaze_engine_floor.cc)
target_link_libraries(korvel_dadaze_engine_floor PRIVATE Threads::Threads)
# Only the engine's stage stamps, and only in a tracing build: else they
# are empty inline calls and the floor stays bare.
target_include_directories(korvel_dadaze_engine_floor PRIVATE ${PROJECT_SOURCE_DIR}/src)
if(KORVEL_ENGINE_TRACE)
  target_link_libraries(korvel_dadaze_engine_floor PRIVATE korvel_dadaze_engine)
endif()
add_dependencies(korvel_dadaze_engine_bench korvel_dadaze_engine_node korvel_dadaze_engine_floor)
target_compile_definitions(korvel_dadaze_engine_bench PRIVATE
  KORVEL_ENGINE_NODE="$<TARGET_FILE:korvel_dadaze_engine_node>"
  KORVEL_ENGINE_FLOOR="$<TARGET_FILE:korvel_dadaze_engine_floor>")
