korvel_bench(edge_front SOURCES ${PROJECT_SOURCE_DIR}/bench/edge_front_bench.cc
  DEPS korvel_edge_front korvel_edge_splash korvel_net_testing korvel_protocol_testing)
