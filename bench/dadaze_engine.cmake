korvel_bench(dadaze_engine SOURCES ${PROJECT_SOURCE_DIR}/bench/dadaze_engine_bench.cc
             DEPS korvel_dadaze_engine korvel_dadaze_engine_testing)
# The case over real tun devices runs two engine nodes in namespaces.
add_dependencies(korvel_dadaze_engine_bench korvel_dadaze_engine_node)
target_compile_definitions(korvel_dadaze_engine_bench PRIVATE
  KORVEL_ENGINE_NODE="$<TARGET_FILE:korvel_dadaze_engine_node>")
